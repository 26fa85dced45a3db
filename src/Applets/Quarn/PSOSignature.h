// A signature made or checked with a key of the PKI applet. The host hashes, and the card signs.
#pragma once

#include "Applets/Quarn/CardKey.h"
#include "Operations/IDigestOperation.h"
#include "Operations/ISignatureOperation.h"

namespace vk {

class PSOSignature : public ISignatureOperation
{
public:
    // One mechanism.
    struct Scheme;

    static void CheckKey(const CK_MECHANISM& mechanism, const AppletObject& key, CK_OBJECT_CLASS keyClass);
    // The key has passed CheckKey.
    static std::unique_ptr<PSOSignature> Create(const CK_MECHANISM& mechanism, const CardKey& key);

    bool IsMultiPartSupported() const override { return m_pDigestOp != nullptr; }
    size_t GetSignatureSize() const override { return m_SignatureSize; }
    const Bytes& GetDigest() const override { return m_Digest; }
    size_t GetDigestSize() const override;

protected:
    PSOSignature(const Scheme& scheme, CardKey key, uint8_t psoP2, size_t signatureSize);

    virtual size_t GetMaxInputSize() const = 0;
    // From the card's answer to what the caller gets.
    virtual Bytes FormatSignature(Bytes answer) const = 0;
    virtual void VerifySignature(ByteView expected, ByteView signature) const = 0;

    const CardKey m_Key;

private:
    void DoInit() override;
    void DoUpdate(ByteView data) override;
    size_t DoSignFinal(MutableByteView out) override;
    void DoVerifyFinal(ByteView signature) override;

    // The bytes that the signature covers.
    Bytes FinishDigest();

    const uint8_t m_PsoP2;
    const size_t m_SignatureSize;
    const ByteView m_DigestOid;
    std::unique_ptr<IDigestOperation> m_pDigestOp;
    Bytes m_Digest; // the hash, or the caller's data where the mechanism has none
};

} // namespace vk
