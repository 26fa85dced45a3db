#include "Operations/ISignatureOperation.h"

#include "Tools/Error.h"

namespace vk {

void ISignatureOperation::Init()
{
    if (m_Initialized) {
        Log("%s: Signature operation already initialized\n");
        Raise(CKR_GENERAL_ERROR);
    }
    DoInit();
    m_Initialized = true;
}

void ISignatureOperation::Update(ByteView data)
{
    CheckInitialized();
    DoUpdate(data);
}

size_t ISignatureOperation::SignFinal(MutableByteView out)
{
    CheckInitialized();
    const size_t length = DoSignFinal(out);
    m_Initialized = false;
    return length;
}

Bytes ISignatureOperation::SignFinal()
{
    Bytes signature(GetSignatureSize());
    signature.resize(SignFinal(signature));
    return signature;
}

void ISignatureOperation::VerifyFinal(ByteView signature)
{
    CheckInitialized();
    DoVerifyFinal(signature);
    m_Initialized = false;
}

const Bytes& ISignatureOperation::GetDigest() const
{
    Raise(CKR_FUNCTION_NOT_SUPPORTED);
}

size_t ISignatureOperation::GetDigestSize() const
{
    Raise(CKR_FUNCTION_NOT_SUPPORTED);
}

void ISignatureOperation::CheckInitialized() const
{
    if (!m_Initialized) {
        Log("%s: Signature operation not initialized\n");
        Raise(CKR_GENERAL_ERROR);
    }
}

} // namespace vk
