/*
 * Checks a supplied public key, or sizes one that is to be generated, and derives its key file's
 * number and header. The size comes from the modulus or the curve, and must be set before
 * KeyObject writes the key file. Defaults are added last, once the key type or mechanism has been
 * accepted.
 */
#include "Applets/Quarn/TokenObjects/PublicKey.h"

#include "Tools/Error.h"

namespace vk {

void PublicKey::CompleteAttributes()
{
    switch (GetAttributeLong(CKA_KEY_TYPE)) {
    case CKK_RSA:
        SetKeySize(GetAttribute(CKA_MODULUS).size());
        break;
    case CKK_EC:
        // The point is uncompressed, and has no OCTET STRING around it.
        SetKeySize(GetFieldSize());
        // For a 32-byte field the point has 65 bytes: one format byte and two coordinates of 32.
        Require(GetAttribute(CKA_EC_POINT, false).size() == 2 * GetKeySize() + 1, CKR_KEY_SIZE_RANGE);
        break;
    default:
        RefuseKeyType();
    }
    AddClassDefaults();
}

void PublicKey::InitGeneratedKey(CK_MECHANISM_TYPE mechanism)
{
    // Rounds up to whole bytes: 2048 bits give 256, and 2049 give 257.
    if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN)
        SetKeySize((size_t{GetAttributeLong(CKA_MODULUS_BITS)} + 7) / 8);
    else if (mechanism == CKM_EC_KEY_PAIR_GEN)
        SetKeySize(GetFieldSize());
    else
        RefuseMechanism(mechanism);
    AddClassDefaults();
}

std::span<const TokenObject::BoolDefault> PublicKey::GetBoolDefaults() const
{
    // clang-format off
    static constexpr BoolDefault kDefaults[] = {
        {CKA_PRIVATE,        false},
        {CKA_MODIFIABLE,     true},
        {CKA_TRUSTED,        false},
        {CKA_VK_OBJECT_FLAG, false},
        {CKA_ENCRYPT,        false},
        {CKA_WRAP,           false},
        {CKA_VERIFY,         true},
        {CKA_VERIFY_RECOVER, false},
        {CKA_DERIVE,         false},
    };
    // clang-format on
    return kDefaults;
}

uint16_t PublicKey::GetKeyFileId(uint16_t fileId) const
{
    Assert(kFiles.Contains(fileId),
           "(fid >= PublicKey::MIN_PUBLIC_KEY_EF_FID) && (fid <= PublicKey::MAX_PUBLIC_KEY_EF_FID)");
    // 0x0140 to 0x015D become 0x0081 to 0x009E, apart from the key files of private and secret
    // keys.
    return fileId - 0x00BF;
}

Bytes PublicKey::BuildKeyHeader() const
{
    return ChooseKeyHeader("05 08 20 00 A3"_hex);
}

} // namespace vk
