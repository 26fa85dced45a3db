// Signing and verifying with token keys. OpenSSL lays the structures out, and only their bytes reach the token, so
// nothing in OpenSSL is replaced and no operation has state outside its own call.
#pragma once

#include "Extensions/TokenSession.h"

namespace vk {

constexpr CK_MECHANISM kGostSignature = {CKM_GOSTR3410, nullptr, 0};

// The steps of an OpenSSL signature have no code of their own: when one fails, the operation ends with `result`.
// Only a module that is not initialised says so.
template <class Function>
auto FailingAs(CK_RV result, const Function& function, SourcePosition where = SourcePosition::Current())
{
    try {
        return function();
    } catch (const Error& error) {
        Require(error.Code() == CKR_CRYPTOKI_NOT_INITIALIZED, result, where);
        throw;
    }
}

// GOST R 34.11-94. A failure of the token's ends with `onFailure`.
Bytes GostDigest(const TokenSession& token, bool onToken, ByteView data, CK_RV onFailure);

// A certificate or a request, as far as its signature is concerned.
struct SignedStructure
{
    // `der` is the whole of it. A signature that does not consist of whole bytes is taken as empty.
    SignedStructure(ByteView der, const X509_ALGOR* algorithm, const ASN1_BIT_STRING* value);

    Bytes toBeSigned;
    int algorithmNid;
    Bytes signature;
};

// Signs certificates and requests in the way that a caller's mechanism stands for.
class SignatureScheme
{
public:
    // A null pointer is CKR_ARGUMENTS_BAD.
    explicit SignatureScheme(const CK_MECHANISM* pMechanism);

    bool IsGost() const { return m_Mechanism.mechanism == CKM_GOSTR3410; }
    // Any other mechanism is trusted to sign a SHA-1 DigestInfo as CKM_RSA_PKCS does.
    bool IsKnown() const;

    void Describe(X509_ALGOR* algorithm) const;
    // The complete structure. A refusal of the token's is CKR_FUNCTION_FAILED.
    Bytes Sign(const TokenSession& token, CK_OBJECT_HANDLE privateKey, ByteView toBeSigned) const;
    // Throws the token's result, or CKR_SIGNATURE_INVALID for an algorithm that is not the mechanism's.
    void VerifyRsa(const TokenSession& token, CK_OBJECT_HANDLE publicKey, const SignedStructure& structure) const;

private:
    int AlgorithmNid() const;
    Bytes RsaInput(int algorithmNid, ByteView toBeSigned) const;

    CK_MECHANISM m_Mechanism;
};

// Checks on the token that `signer` has signed the certificate: CKR_VK_CERT_SIGNATURE_INVALID if not.
void CheckCertificateSignature(const TokenSession& token, const X509* certificate, const X509* signer);

} // namespace vk
