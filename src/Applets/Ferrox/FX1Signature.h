// A GOST R 34.10-2001 signature in the making or being checked. It gathers the digest and leaves the rest to the
// driver.
#pragma once

#include "Applets/AppletObject.h"
#include "Operations/IDigestOperation.h"
#include "Operations/ISignatureOperation.h"

namespace vk::FX1 {

class SignatureOperation : public ISignatureOperation
{
public:
    using SignFunction = std::function<Bytes(ByteView digest)>;
    using VerifyFunction = std::function<void(ByteView digest, ByteView signature)>;

    // One of the functions is empty. Without a `digest` the caller's data is the digest, and comes in one part.
    SignatureOperation(SignFunction sign, VerifyFunction verify, std::unique_ptr<IDigestOperation> digest);

    static void CheckMechanismAndKey(const CK_MECHANISM& mechanism, const AppletObject& key, CK_OBJECT_CLASS keyClass);

    bool IsMultiPartSupported() const override { return m_pDigestOp != nullptr; }
    size_t GetSignatureSize() const override;
    const Bytes& GetDigest() const override { return m_SignData; }
    size_t GetDigestSize() const override;

private:
    void DoInit() override;
    void DoUpdate(ByteView data) override;
    size_t DoSignFinal(MutableByteView out) override;
    void DoVerifyFinal(ByteView signature) override;
    void FinishDigest();

    const SignFunction m_SignFunction;
    const VerifyFunction m_VerifyFunction;
    const std::unique_ptr<IDigestOperation> m_pDigestOp;
    Bytes m_SignData;
};

} // namespace vk::FX1
