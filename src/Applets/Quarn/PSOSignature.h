// A signature made or checked with a key of the PKI applet. The host hashes, and the card signs.
#pragma once

#include "Applets/DigestingSignature.h"
#include "Applets/Offer.h"
#include "Applets/Quarn/CardKey.h"

namespace vk {

class PSOSignature : public DigestingSignature<>
{
public:
    // One mechanism.
    struct Scheme;

    // Nothing where the card signs with the mechanism and key; otherwise the code with which it leaves them.
    static std::optional<Declined> CheckKey(const CK_MECHANISM& mechanism, const AppletObject& key,
                                            CK_OBJECT_CLASS keyClass);
    // The key has passed CheckKey.
    static std::unique_ptr<PSOSignature> Create(const CK_MECHANISM& mechanism, const CardKey& key);

    size_t GetSignatureSize() const override { return m_SignatureSize; }

protected:
    PSOSignature(const Scheme& scheme, CardKey key, uint8_t psoP2, size_t signatureSize);

    virtual size_t GetMaxInputSize() const = 0;
    // From the card's answer to what the caller gets.
    virtual Bytes FormatSignature(Bytes answer) const = 0;
    virtual void VerifySignature(ByteView expected, ByteView signature) const = 0;

    const CardKey m_Key;

private:
    size_t DoSignFinal(MutableByteView out) override;
    void DoVerifyFinal(ByteView signature) override;

    // The bytes that the signature covers.
    Bytes FinishDigest();

    const uint8_t m_PsoP2;
    const size_t m_SignatureSize;
    const ByteView m_DigestOid;
};

} // namespace vk
