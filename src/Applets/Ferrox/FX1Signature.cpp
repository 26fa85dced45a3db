#include "Applets/Ferrox/FX1Signature.h"

#include "Applets/Ferrox/FX1Apdu.h"
#include "Tools/Mechanism.h"
#include "Tools/OID.h"

namespace vk::FX1 {

SignatureOperation::SignatureOperation(SignFunction sign, VerifyFunction verify,
                                       std::unique_ptr<IDigestOperation> digest)
    : m_SignFunction(std::move(sign)), m_VerifyFunction(std::move(verify)), m_pDigestOp(std::move(digest))
{
}

void SignatureOperation::CheckMechanismAndKey(const CK_MECHANISM& mechanism, const AppletObject& key,
                                              CK_OBJECT_CLASS keyClass)
{
    if (mechanism.mechanism == CKM_GOSTR3410) {
        Require(!mechanism.pParameter && mechanism.ulParameterLen == 0, CKR_MECHANISM_PARAM_INVALID);
    } else {
        Require(mechanism.mechanism == CKM_GOSTR3410_WITH_GOSTR3411, CKR_MECHANISM_INVALID);
        // The digest's parameter set is the mechanism's, or else the key's.
        if (const ByteView parameter = ParameterBytes(mechanism); !parameter.empty())
            Require(Equal(parameter, OID::kGostR3411CryptoPro), CKR_MECHANISM_PARAM_INVALID);
        else
            Require(Equal(key.GetAttribute(CKA_GOSTR3411_PARAMS, false), OID::kGostR3411CryptoPro),
                    CKR_KEY_TYPE_INCONSISTENT);
    }
    Require(key.HasAttributeLong(CKA_CLASS, keyClass) && key.HasAttributeLong(CKA_KEY_TYPE, CKK_GOSTR3410),
            CKR_KEY_TYPE_INCONSISTENT);
}

size_t SignatureOperation::GetSignatureSize() const
{
    return kSignatureSize;
}

size_t SignatureOperation::GetDigestSize() const
{
    Require(m_pDigestOp, CKR_FUNCTION_NOT_SUPPORTED);
    return m_pDigestOp->GetDigestSize();
}

void SignatureOperation::DoInit()
{
    if (m_pDigestOp)
        m_pDigestOp->Init();
}

void SignatureOperation::DoUpdate(ByteView data)
{
    if (m_pDigestOp)
        m_pDigestOp->Update(data);
    else
        Append(m_SignData, data);
}

void SignatureOperation::FinishDigest()
{
    if (m_pDigestOp)
        m_SignData = m_pDigestOp->Final();
    Require(m_SignData.size() == GOST_DIGEST_SIZE, CKR_DATA_LEN_RANGE);
}

size_t SignatureOperation::DoSignFinal(MutableByteView out)
{
    Require(m_SignFunction, CKR_FUNCTION_NOT_SUPPORTED);
    FinishDigest();
    return CopyTo(out, m_SignFunction(m_SignData));
}

void SignatureOperation::DoVerifyFinal(ByteView signature)
{
    Require(m_VerifyFunction, CKR_FUNCTION_NOT_SUPPORTED);
    FinishDigest();
    Require(signature.size() == kSignatureSize, CKR_SIGNATURE_LEN_RANGE);
    m_VerifyFunction(m_SignData, signature);
}

} // namespace vk::FX1
