#include "CMS/CmsTest.h"
#include "Tools/OID.h"

#include <gcrypt.h>

namespace vk::test {
namespace {

// The digest that the signed attributes give for the content.
Bytes MessageDigest(const SignedData& message)
{
    const auto* digest = static_cast<const ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(message.Signer(), OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    if (!digest)
        return {};
    return ToBytes({ASN1_STRING_get0_data(digest), static_cast<size_t>(ASN1_STRING_length(digest))});
}

// The digest is named with its parameter set, so that the module makes it, not the card.
TEST_F(CmsTest, EmptyContentHasTheStandardsGostDigest)
{
    Bytes expected(32);
    gcry_md_hash_buffer(GCRY_MD_GOSTR3411_CP, expected.data(), "", 0);

    Start("fx1", KeyKind::Gost);
    CK_MECHANISM digest{CKM_GOSTR3411, Ptr(OID::kGostR3411CryptoPro), Len(OID::kGostR3411CryptoPro)};
    CK_CMS_SIG_PARAMS parameter = Parameter({CKM_GOSTR3410, CKM_GOSTR3411});
    parameter.pDigestMechanism = &digest;
    const Bytes signerInfo = session->Sign({CKM_CMS_SIG, parameter}, keys.privateKey, {}, 1);
    EXPECT_EQ(MessageDigest(SignedData(signerInfo, certificate, NID_id_GostR3411_94)), expected);
}

} // namespace
} // namespace vk::test
