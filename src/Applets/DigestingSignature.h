// A signature over a digest that the operation makes of the data as it comes, or, where the mechanism has no digest,
// over the caller's data itself, in one part. The driver signs or checks what it has at the end.
#pragma once

#include "Operations/IDigestOperation.h"
#include "Operations/ISignatureOperation.h"
#include "Tools/Error.h"

#include <memory>

namespace vk {

template <class Digest = IDigestOperation>
class DigestingSignature : public ISignatureOperation
{
public:
    bool IsMultiPartSupported() const override { return m_pDigestOp != nullptr; }
    const Bytes& GetDigest() const override { return m_Digest; }

    size_t GetDigestSize() const override
    {
        Require(m_pDigestOp, CKR_FUNCTION_NOT_SUPPORTED);
        return m_pDigestOp->GetDigestSize();
    }

protected:
    explicit DigestingSignature(std::unique_ptr<Digest> digest) : m_pDigestOp(std::move(digest)) {}

    void DoInit() override
    {
        if (m_pDigestOp)
            m_pDigestOp->Init();
    }

    void DoUpdate(ByteView data) override
    {
        if (m_pDigestOp)
            m_pDigestOp->Update(data);
        else
            Append(m_Digest, data);
    }

    const std::unique_ptr<Digest> m_pDigestOp;
    Bytes m_Digest; // the caller's data where the mechanism has no digest, or the digest once the driver has it
};

} // namespace vk
