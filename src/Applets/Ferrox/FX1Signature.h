// A GOST R 34.10-2001 signature in the making or being checked. It gathers the digest and leaves the rest to the
// driver.
#pragma once

#include "Applets/AppletObject.h"
#include "Applets/DigestingSignature.h"
#include "Applets/Offer.h"

namespace vk::FX1 {

class SignatureOperation : public DigestingSignature<>
{
public:
    using SignFunction = std::function<Bytes(ByteView digest)>;
    using VerifyFunction = std::function<void(ByteView digest, ByteView signature)>;

    // One of the functions is empty. Without a `digest` the caller's data is the digest, and comes in one part.
    SignatureOperation(SignFunction sign, VerifyFunction verify, std::unique_ptr<IDigestOperation> digest);

    // Nothing for a mechanism and key of this card's; otherwise the code with which the card leaves them to software.
    static std::optional<Declined> CheckMechanismAndKey(const CK_MECHANISM& mechanism, const AppletObject& key,
                                                        CK_OBJECT_CLASS keyClass);

    size_t GetSignatureSize() const override;

private:
    size_t DoSignFinal(MutableByteView out) override;
    void DoVerifyFinal(ByteView signature) override;
    void FinishDigest();

    const SignFunction m_SignFunction;
    const VerifyFunction m_VerifyFunction;
};

} // namespace vk::FX1
