#include "Operations/IDigestOperation.h"

#include "Tools/Error.h"

namespace vk {

void IDigestOperation::Init()
{
    if (m_Initialized) {
        Log("%s: Digest operation already initialized\n");
        Raise(CKR_GENERAL_ERROR);
    }
    DoInit();
    m_Initialized = true;
}

void IDigestOperation::Update(ByteView data)
{
    CheckInitialized();
    DoUpdate(data);
}

size_t IDigestOperation::Final(MutableByteView out)
{
    CheckInitialized();
    const size_t length = DoFinal(out);
    m_Initialized = false;
    return length;
}

Bytes IDigestOperation::Final()
{
    Bytes digest(GetDigestSize());
    digest.resize(Final(digest));
    return digest;
}

void IDigestOperation::CheckInitialized() const
{
    if (!m_Initialized) {
        Log("%s: Digest operation not initialized\n");
        Raise(CKR_GENERAL_ERROR);
    }
}

} // namespace vk
