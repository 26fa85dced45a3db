// The fixture for CKM_CMS_SIG: a key pair made on a simulated card, a certificate for it, and OpenSSL as the verifier.
#pragma once

#include "Support/ModuleTest.h"
#include "Tools/OpenSSLWrappers.h"
#include "sim/Bytes.h"

#include <openssl/cms.h>

namespace vk::test {

enum class KeyKind
{
    Rsa,
    P256,
    P384,
    Gost,
};

struct CertificateForm
{
    Bytes keyIdentifier; // no such extension when empty
    int64_t serialNumber = 0x1234;
};

// What the caller puts into CK_CMS_SIG_PARAMS.
struct CmsRequest
{
    CK_MECHANISM_TYPE signing = CKM_SHA256_RSA_PKCS;
    std::optional<CK_MECHANISM_TYPE> digest;
    const char* contentType = nullptr;
    Bytes requested;
    Bytes required;
};

// A SignedData around one SignerInfo, as OpenSSL reads it.
class SignedData
{
public:
    SignedData(ByteView signerInfo, ByteView certificate, int digestNid);

    bool Verifies(ByteView content) const;
    CMS_SignerInfo* Signer() const;
    int SignatureAlgorithm() const;
    int ContentType() const;
    std::vector<int> SignedAttributes() const;

private:
    OpenSSLWrapper<CMS_ContentInfo> m_Message;
};

class CmsTest : public ModuleTest
{
public:
    // Inserts the card, logs in and makes the key pair and its certificate.
    void Start(std::string_view cardKind = "quarn", KeyKind keyKind = KeyKind::Rsa);
    // Replaces the certificate with another for the same key.
    void Certify(const CertificateForm& form);

    // Valid until the next call, and while `request` lives.
    CK_CMS_SIG_PARAMS Parameter(const CmsRequest& request);
    Bytes Sign(const CmsRequest& request, size_t partSize = 0);
    CK_RV SignInit(const Mechanism& mechanism) const;

    const Bytes content = Counting(700);
    sim::Card* card = nullptr;
    std::optional<Session> session;
    KeyHandles keys;
    Bytes certificate;
    CK_OBJECT_HANDLE certificateHandle = CK_INVALID_HANDLE;

private:
    CK_MECHANISM m_Signing{};
    CK_MECHANISM m_Digest{};
};

template <class... Members>
Bytes Der(uint8_t identifier, const Members&... members)
{
    return ToBytes(sim::EncodeTlv(identifier, Concat({members...})));
}

Bytes Oid(int nid);

} // namespace vk::test
