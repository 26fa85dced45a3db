#include "Applets/Ferrox/FX1Signature.h"

#include "Applets/Ferrox/FX1Apdu.h"
#include "Tools/Mechanism.h"
#include "Tools/OID.h"

namespace vk::FX1 {

SignatureOperation::SignatureOperation(SignFunction sign, VerifyFunction verify,
                                       std::unique_ptr<IDigestOperation> digest)
    : DigestingSignature(std::move(digest)), m_SignFunction(std::move(sign)), m_VerifyFunction(std::move(verify))
{
}

std::optional<Declined> SignatureOperation::CheckMechanismAndKey(const CK_MECHANISM& mechanism, const AppletObject& key,
                                                                 CK_OBJECT_CLASS keyClass)
{
    if (mechanism.mechanism == CKM_GOSTR3410) {
        Require(!mechanism.pParameter && mechanism.ulParameterLen == 0, CKR_MECHANISM_PARAM_INVALID);
    } else {
        if (mechanism.mechanism != CKM_GOSTR3410_WITH_GOSTR3411)
            return Decline(CKR_MECHANISM_INVALID);
        // The digest's parameter set is the mechanism's, or else the key's.
        if (const ByteView parameter = ParameterBytes(mechanism); !parameter.empty())
            Require(Equal(parameter, OID::kGostR3411CryptoPro), CKR_MECHANISM_PARAM_INVALID);
        else if (!Equal(key.GetAttribute(CKA_GOSTR3411_PARAMS, false), OID::kGostR3411CryptoPro))
            return Decline(CKR_KEY_TYPE_INCONSISTENT);
    }
    if (!key.HasAttributeLong(CKA_CLASS, keyClass) || !key.HasAttributeLong(CKA_KEY_TYPE, CKK_GOSTR3410))
        return Decline(CKR_KEY_TYPE_INCONSISTENT);
    return std::nullopt;
}

size_t SignatureOperation::GetSignatureSize() const
{
    return kSignatureSize;
}

void SignatureOperation::FinishDigest()
{
    if (m_pDigestOp)
        m_Digest = m_pDigestOp->Final();
    Require(m_Digest.size() == GOST_DIGEST_SIZE, CKR_DATA_LEN_RANGE);
}

size_t SignatureOperation::DoSignFinal(MutableByteView out)
{
    Require(m_SignFunction, CKR_FUNCTION_NOT_SUPPORTED);
    FinishDigest();
    return CopyTo(out, m_SignFunction(m_Digest));
}

void SignatureOperation::DoVerifyFinal(ByteView signature)
{
    Require(m_VerifyFunction, CKR_FUNCTION_NOT_SUPPORTED);
    FinishDigest();
    Require(signature.size() == kSignatureSize, CKR_SIGNATURE_LEN_RANGE);
    m_VerifyFunction(m_Digest, signature);
}

} // namespace vk::FX1
