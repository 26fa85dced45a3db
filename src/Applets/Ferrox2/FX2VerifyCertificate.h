// CKM_VK_CERTIFICATE_VERIFY: the card checks a certificate's signature and keeps its key, which can then check the
// next certificate of a chain.
#pragma once

#include "Applets/Ferrox2/FX2Object.h"
#include "Operations/ISignatureOperation.h"

namespace vk::FX2 {

struct CertificateKey
{
    CK_KEY_TYPE type;
    Bytes value;
    Bytes curve;
    Bytes digestParameters;
};

class VerifyCertificate : public ISignatureOperation
{
public:
    using Action = std::function<void(const CertificateKey&)>;

    VerifyCertificate(std::shared_ptr<Apdu> apdu, const ObjectPtr& issuerKey, Action action);

    bool IsMultiPartSupported() const override { return true; }
    // Callers pass so many bytes as the signature; the one that counts is inside the certificate.
    size_t GetSignatureSize() const override { return 4; }
    bool IsSignSupported() const override { return false; }

private:
    void DoInit() override {}
    void DoUpdate(ByteView data) override;
    size_t DoSignFinal(MutableByteView out) override;
    void DoVerifyFinal(ByteView signature) override;

    const std::shared_ptr<Apdu> m_pAPDU;
    const uint8_t m_IssuerKeyNumber;
    const Action m_Action;
    Bytes m_Certificate;
};

} // namespace vk::FX2
