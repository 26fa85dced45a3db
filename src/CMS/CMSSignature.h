// CKM_CMS_SIG: signs content with a token key and gives the DER of one CMS SignerInfo (RFC 5652).
#pragma once

#include "Operations/IDigestOperation.h"
#include "Operations/ISignatureOperation.h"

#include <vkPKCS11.h>

#include <memory>

namespace vk {

// What a signing mechanism takes or gives that a CMS verifier has otherwise.
enum class CmsSigningForm
{
    Message,            // hashes the signed attributes itself
    MessageToPlainPair, // the same, and gives r and s side by side
    Digest,             // signs their digest
    DigestInfo,         // signs their digest inside a DigestInfo
};

// The identifiers are complete DER encodings.
struct CmsSignatureAlgorithm
{
    CK_MECHANISM_TYPE mechanism;
    ByteView oid;
    CmsSigningForm form;
    bool hasNullParameter;

    // A raw mechanism needs the caller to name a digest.
    constexpr bool IsRaw() const { return form == CmsSigningForm::Digest || form == CmsSigningForm::DigestInfo; }
};

class CMSSignature : public ISignatureOperation
{
public:
    struct Parts
    {
        std::unique_ptr<IDigestOperation> dataDigest;
        std::unique_ptr<IDigestOperation> attributeDigest; // for a raw signing mechanism only
        ByteView digestAlgorithm;                          // from GetDigestAlgorithmOid
        std::unique_ptr<ISignatureOperation> signature;
        CmsSignatureAlgorithm signatureAlgorithm;
        std::string_view contentType; // a MIME type
        ByteView certificate;
        ByteView requestedAttributes;
        ByteView requiredAttributes;
    };

    // All three fail with CKR_MECHANISM_PARAM_INVALID for a mechanism that CMS signatures cannot use.
    static CmsSignatureAlgorithm GetSignatureAlgorithmOid(CK_MECHANISM_TYPE signingMechanism);
    static ByteView GetDigestAlgorithmOid(CK_MECHANISM_TYPE digestOrSigningMechanism);
    static CK_MECHANISM_TYPE GetDigestMechanism(CK_MECHANISM_TYPE signingMechanism);

    // Whatever is wrong with the parameters shows here, before the token is asked to sign.
    explicit CMSSignature(Parts parts);

    bool IsMultiPartSupported() const override { return true; }
    bool IsVerifySupported() const override { return false; }
    size_t GetSignatureSize() const override { return m_SignatureSize; }
    const Bytes& GetDigest() const override { return m_pSignatureOperation->GetDigest(); }
    size_t GetDigestSize() const override { return m_pDataDigetstOperation->GetDigestSize(); }

private:
    struct SignerIdentifier
    {
        Bytes der;
        uint8_t version; // of the SignerInfo, which depends on the identifier's form
    };

    static SignerIdentifier GetSignerIdentifier(ByteView certificate);
    static ByteView GetContentTypeOid(std::string_view contentType);

    void DoInit() override;
    void DoUpdate(ByteView data) override;
    size_t DoSignFinal(MutableByteView out) override;
    void DoVerifyFinal(ByteView signature) override;

    Bytes BuildSignedAttributes(ByteView digest) const;
    Bytes InputToSign(ByteView signedAttributes);
    Bytes BuildSignerInfo(ByteView signedAttributes, ByteView signature) const;

    std::unique_ptr<IDigestOperation> m_pDataDigetstOperation;
    std::unique_ptr<IDigestOperation> m_pAttributeDigestOperation;
    ByteView m_DigestAlgorithm;
    std::unique_ptr<ISignatureOperation> m_pSignatureOperation;
    CmsSignatureAlgorithm m_SignatureAlgorithm;
    ByteView m_ContentType;
    SignerIdentifier m_Signer;
    Bytes m_RequestedAttributes;
    Bytes m_RequiredAttributes;
    size_t m_SignatureSize = 0;
};

} // namespace vk
