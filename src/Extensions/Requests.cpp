// PKCS#10 requests for token keys, their verification, and the certificates that a token key issues from them.
#include "Extensions/Der.h"
#include "Extensions/GostKeys.h"
#include "Extensions/NameLists.h"
#include "Extensions/Signatures.h"

#include <openssl/x509v3.h>

#include <ctime>

using namespace vk;

namespace {

using Request = OpenSSLWrapper<X509_REQ>;

// These sizes are the room in bytes that the token gets for a value. A shorter value is cut to its
// length, while a longer one makes the whole read fail. A modulus of 256 bytes is 2048 bits, so
// larger keys are refused, and three bytes of exponent are enough for 65537, which is 01 00 01.
constexpr size_t kParamSetSize = 9;
constexpr size_t kMaxIssuerParamSetSize = 256;
constexpr size_t kMaxModulusSize = 256;
constexpr size_t kMaxExponentSize = 3;

// Both attributes come from a single token call, and the values stand in the order in which they
// were asked for: the key's value first, then its parameters.
OpenSSLWrapper<EVP_PKEY> ReadGostPublicKey(const TokenSession& token, CK_OBJECT_HANDLE object)
{
    const auto values =
        token.GetAttributes(object, {{CKA_VALUE, kGostPublicKeySize}, {CKA_GOSTR3410_PARAMS, kParamSetSize}});
    return InitGostPublicKey(values[0], values[1]);
}

OpenSSLWrapper<EVP_PKEY> ReadRsaPublicKey(const TokenSession& token, CK_OBJECT_HANDLE object)
{
    const auto values =
        token.GetAttributes(object, {{CKA_MODULUS, kMaxModulusSize}, {CKA_PUBLIC_EXPONENT, kMaxExponentSize}});
    BigNumber modulus(values[0]);
    BigNumber exponent(values[1]);

    const OpenSSLWrapper rsa(RSA_new());
    // RSA_set0_key takes over both numbers, but only if it succeeds. They are released after the
    // check, so a failure still frees them here and a success does not free them twice.
    Require(RSA_set0_key(rsa.Get(), modulus.Get(), exponent.Get(), nullptr), CKR_FUNCTION_FAILED);
    modulus.Release();
    exponent.Release();
    OpenSSLWrapper key(EVP_PKEY_new());
    // The set1 call takes its own reference to the RSA object, so the wrapper can drop the one it
    // holds when the function returns.
    Require(EVP_PKEY_set1_RSA(key.Get(), rsa.Get()), CKR_FUNCTION_FAILED);
    return key;
}

// What the caller supplies for a request; the public key comes separately, from the token.
struct RequestContents
{
    NameList subject;
    NameList attributes;
    NameList extensions;
};

// Builds the request up to the point of signing. The signature and its algorithm are left unset,
// because SignRequest encodes the signed part alone and SignatureScheme::Sign wraps it.
Request MakeRequest(const TokenSession& token, CK_OBJECT_HANDLE publicKey, const RequestContents& contents,
                    const SignatureScheme& scheme)
{
    Request request(X509_REQ_new());
    Require(X509_REQ_set_version(request.Get(), X509_REQ_VERSION_1) &&
                X509_REQ_set_subject_name(request.Get(), MakeSubjectName(contents.subject).Get()),
            CKR_FUNCTION_FAILED);
    AddAttributes(request.Get(), contents.attributes);

    // The mechanism, not the object, selects the reader. A key of the other type lacks attributes
    // that the reader asks for, so the token's error then ends the operation.
    const OpenSSLWrapper key = (scheme.IsGost() ? ReadGostPublicKey : ReadRsaPublicKey)(token, publicKey);
    Require(X509_REQ_set_pubkey(request.Get(), key.Get()), CKR_FUNCTION_FAILED);
    AddExtensions(request.Get(), contents.extensions);
    return request;
}

bool IsSelfSigned(X509_REQ* request)
{
    // X509_REQ_verify returns 1 for a good signature, 0 for a wrong one and a negative number for
    // an error, so a plain truth test would take an error for success.
    return X509_REQ_verify(request, X509_REQ_get0_pubkey(request)) == 1;
}

// Returns the finished DER of the request and leaves the X509_REQ itself unsigned. That is why the
// check below decodes the bytes again: it tests exactly what the caller will get.
Bytes SignRequest(const TokenSession& token, CK_OBJECT_HANDLE privateKey, X509_REQ* request,
                  const SignatureScheme& scheme)
{
    try {
        Bytes encoded = scheme.Sign(token, privateKey, ToDer(i2d_re_X509_REQ_tbs, request));
        // Another module's token may accept a mechanism whose signature is not the one that the request names.
        Require(scheme.IsKnown() || IsSelfSigned(FromDer(d2i_X509_REQ, encoded, CKR_FUNCTION_FAILED).Get()),
                CKR_FUNCTION_FAILED);
        return encoded;
    } catch (const Error&) {
        Log("%s: X509_REQ_sign failed (%s)\n", OpenSSLErrorText());
        throw;
    }
}

// The key still belongs to the request, so it must not be freed and is valid only as long as the
// request is. OpenSSL gives null for a key that it cannot decode, such as one of an unknown
// algorithm.
EVP_PKEY* KeyOf(X509_REQ* request)
{
    EVP_PKEY* key = X509_REQ_get0_pubkey(request);
    if (!key) {
        Log("%s: X509_REQ_get_pubkey failed (%s)\n", OpenSSLErrorText());
        throw Error(CKR_FUNCTION_FAILED);
    }
    return key;
}

// Under the GOST mechanism the request's own key decides, in software; under any other the token's RSA key does.
void VerifyRequest(const TokenSession& token, CK_OBJECT_HANDLE publicKey, X509_REQ* request,
                   const SignatureScheme& scheme, CK_RV onInvalid)
{
    // The key is examined ahead of the try block, so an unreadable key ends with
    // CKR_FUNCTION_FAILED and a wrong type with CKR_GENERAL_ERROR, whatever `onInvalid` is.
    const EVP_PKEY* key = KeyOf(request);
    if (!scheme.IsGost() && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        Log("%s: Non RSA key!!!\n");
        throw Error(CKR_GENERAL_ERROR);
    }

    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    // Both pointers lead into the request and are not freed here.
    X509_REQ_get0_signature(request, &signature, &algorithm);
    try {
        // A failed check ends with `onInvalid`, but CKR_CRYPTOKI_NOT_INITIALIZED passes through.
        // In the RSA case the request is encoded again; OpenSSL keeps the bytes of the signed part
        // from decoding, so they come back unchanged.
        FailingAs(onInvalid, [&] {
            if (scheme.IsGost())
                Require(IsSelfSigned(request), onInvalid);
            else
                scheme.VerifyRsa(token, publicKey, {ToDer(i2d_X509_REQ, request), algorithm, signature});
        });
    } catch (const Error&) {
        Log("%s: X509_REQ_verify failed (%s)\n", OpenSSLErrorText());
        throw;
    }
}

void SetSerialNumber(X509* certificate, const char* text)
{
    // The text is decimal, or hexadecimal after 0x, so "255" and "0xFF" give the same serial
    // number. Text that is no number gives null.
    ASN1_INTEGER* number = s2i_ASN1_INTEGER(nullptr, text);
    Require(number, CKR_FUNCTION_FAILED);
    // X509_set_serialNumber stores a copy, so the temporary wrapper frees the parsed number at the
    // end of the statement.
    Require(X509_set_serialNumber(certificate, OpenSSLWrapper(number).Get()), CKR_FUNCTION_FAILED);
}

void SetValidity(X509* certificate, CK_ULONG days)
{
    // Past the year 9999, which no certificate can name, OpenSSL's date arithmetic may overflow.
    constexpr CK_ULONG kMaxDays = 10000UL * 366;
    // Both ends are counted from one reading of the clock, so they lie exactly `days` apart; zero
    // days makes them equal.
    time_t now = std::time(nullptr);
    // The limit of 3,660,000 days is tested first, so the cast to int cannot lose anything. A
    // smaller number can still lead past the year 9999, as 3,000,000 days (some 8,200 years)
    // would; X509_time_adj_ex then returns null and the call fails too.
    Require(days <= kMaxDays && X509_time_adj_ex(X509_getm_notBefore(certificate), 0, 0, &now) &&
                X509_time_adj_ex(X509_getm_notAfter(certificate), static_cast<int>(days), 0, &now),
            CKR_FUNCTION_FAILED);
}

void CopyExtensions(X509_REQ* request, X509* certificate)
{
    STACK_OF(X509_EXTENSION)* requested = X509_REQ_get_extensions(request);
    Require(requested, CKR_FUNCTION_FAILED);
    // The stack was made for this call and has to be freed, also when an extension cannot be
    // added. X509_add_ext stores copies and -1 appends them, so the certificate keeps the
    // request's order and does not depend on the stack.
    const ExtensionStack owned = OwnExtensions(requested);
    for (int i = 0; i < sk_X509_EXTENSION_num(requested); ++i)
        Require(X509_add_ext(certificate, sk_X509_EXTENSION_value(requested, i), -1), CKR_FUNCTION_FAILED);
}

// The part of the certificate that is signed.
Bytes MakeCertificateBody(X509_REQ* request, const char* serial, const NameList& issuer, CK_ULONG days,
                          const SignatureScheme& scheme)
{
    const OpenSSLWrapper owned(X509_new());
    X509* certificate = owned.Get();
    const X509_NAME* subject = X509_REQ_get_subject_name(request);
    // With no issuer names the subject is its own issuer. The setters copy the names, so the
    // temporary from MakeIssuerName has to last just until the end of this statement.
    Require(X509_set_version(certificate, X509_VERSION_3) && X509_set_subject_name(certificate, subject) &&
                X509_set_issuer_name(certificate, issuer.empty() ? subject : MakeIssuerName(issuer).Get()) &&
                X509_set_pubkey(certificate, KeyOf(request)),
            CKR_FUNCTION_FAILED);
    SetSerialNumber(certificate, serial);
    SetValidity(certificate, days);
    CopyExtensions(request, certificate);
    // OpenSSL sets this field only while it signs, and offers no other way to it.
    scheme.Describe(const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(certificate)));
    // This call builds the bytes from the fields as they now stand, so Describe has to come before
    // it. Sign writes the same algorithm outside the signed part, and X.509 demands that the two
    // agree.
    return ToDer(i2d_re_X509_tbs, certificate);
}

// The common path of the three vkPKCS11xCreateCSR functions, which differ in mechanism and
// function list. The arguments are read before the token is used, and the output is stored last,
// once signing has succeeded.
CK_RV CreateRequest(const TokenSession& token, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* dn, CK_ULONG dnLength,
                    CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength, CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes,
                    CK_ULONG attributesLength, CK_CHAR_PTR* extensions, CK_ULONG extensionsLength,
                    const CK_MECHANISM* mechanism)
{
    return Extension([&] {
        Require(publicKey && dn, CKR_ARGUMENTS_BAD);
        const AllocatedOutput output(csr, csrLength);
        const SignatureScheme scheme(mechanism);
        const RequestContents contents = {ReadNameList(dn, dnLength), ReadNameList(attributes, attributesLength),
                                          ReadNameList(extensions, extensionsLength)};
        if (scheme.IsGost())
            RequireGostEngine();

        // A zero handle means that the caller named no private key. The one that shares the public
        // key's CKA_ID is then used, and there must be exactly one.
        const CK_OBJECT_HANDLE key = privateKey ? privateKey : token.FindPrivateKey(publicKey);
        // The temporary request lives until the end of the full expression, so the raw pointer
        // holds throughout SignRequest.
        output.Store(SignRequest(token, key, MakeRequest(token, publicKey, contents, scheme).Get(), scheme));
    });
}

} // namespace

CK_RV vkPKCS11xCreateCSR(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* dn, CK_ULONG dnLength,
                         CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength, CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes,
                         CK_ULONG attributesLength, CK_CHAR_PTR* extensions, CK_ULONG extensionsLength)
{
    return CreateRequest(TokenSession(session), publicKey, dn, dnLength, csr, csrLength, privateKey, attributes,
                         attributesLength, extensions, extensionsLength, &kGostSignature);
}

CK_RV vkPKCS11xCreateCSREx(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* dn, CK_ULONG dnLength,
                           CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength, CK_OBJECT_HANDLE privateKey,
                           CK_CHAR_PTR* attributes, CK_ULONG attributesLength, CK_CHAR_PTR* extensions,
                           CK_ULONG extensionsLength, CK_MECHANISM_PTR mechanism)
{
    // A null mechanism is refused later, by the SignatureScheme constructor.
    return CreateRequest(TokenSession(session), publicKey, dn, dnLength, csr, csrLength, privateKey, attributes,
                         attributesLength, extensions, extensionsLength, mechanism);
}

CK_RV vkPKCS11xCreateCSREx2(CK_FUNCTION_LIST_PTR functionList, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                            CK_CHAR_PTR* dn, CK_ULONG dnLength, CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength,
                            CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes, CK_ULONG attributesLength,
                            CK_CHAR_PTR* extensions, CK_ULONG extensionsLength, CK_MECHANISM_PTR mechanism)
{
    // TokenSession would report a null list as CKR_CRYPTOKI_NOT_INITIALIZED, so the argument is
    // refused here with a code of its own.
    if (!functionList)
        return CKR_ARGUMENTS_BAD;
    return CreateRequest(TokenSession(session, functionList), publicKey, dn, dnLength, csr, csrLength, privateKey,
                         attributes, attributesLength, extensions, extensionsLength, mechanism);
}

CK_RV vkPKCS11xVerifyReq(CK_BYTE_PTR csr, CK_ULONG csrLength)
{
    // The function below takes a pointer to a mutable mechanism, hence the copy. Under GOST
    // neither the session nor the key handle is used for the check, so invalid ones will do.
    CK_MECHANISM mechanism = kGostSignature;
    return vkPKCS11xVerifyReqEx(CK_INVALID_HANDLE, CK_INVALID_HANDLE, csr, csrLength, &mechanism);
}

CK_RV vkPKCS11xVerifyReqEx(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_BYTE_PTR csr, CK_ULONG csrLength,
                           CK_MECHANISM_PTR mechanism)
{
    return Extension([&] {
        const ByteView encoded = Input(csr, csrLength);
        const SignatureScheme scheme(mechanism);
        // OpenSSL handles GOST keys through an engine, which has to be there before the request is
        // decoded and its key is used.
        if (scheme.IsGost())
            RequireGostEngine();

        const Request request = FromDer(d2i_X509_REQ, encoded, CKR_FUNCTION_FAILED);
        VerifyRequest(TokenSession(session), publicKey, request.Get(), scheme, CKR_SIGNATURE_INVALID);
    });
}

CK_RV vkPKCS11xGenCert(CK_SESSION_HANDLE session, CK_BYTE_PTR csr, CK_ULONG csrLength, CK_OBJECT_HANDLE privateKey,
                       CK_CHAR_PTR serial, CK_CHAR_PTR* issuerDN, CK_ULONG issuerDNLength, CK_ULONG days,
                       CK_BYTE_PTR* certificate, CK_ULONG_PTR certificateLength)
{
    CK_MECHANISM mechanism = kGostSignature;
    // No public key is passed on, because the GOST check uses the key inside the request.
    return vkPKCS11xGenCertEx(session, csr, csrLength, privateKey, CK_INVALID_HANDLE, serial, issuerDN, issuerDNLength,
                              days, certificate, certificateLength, &mechanism);
}

// The private key is the issuer's and signs the certificate, while `publicKey` serves just to
// check the request under an RSA mechanism.
CK_RV vkPKCS11xGenCertEx(CK_SESSION_HANDLE session, CK_BYTE_PTR csr, CK_ULONG csrLength, CK_OBJECT_HANDLE privateKey,
                         CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR serial, CK_CHAR_PTR* issuerDN, CK_ULONG issuerDNLength,
                         CK_ULONG days, CK_BYTE_PTR* certificate, CK_ULONG_PTR certificateLength,
                         CK_MECHANISM_PTR mechanism)
{
    return Extension([&] {
        const ByteView encoded = Input(csr, csrLength);
        const AllocatedOutput output(certificate, certificateLength);
        Require(serial, CKR_ARGUMENTS_BAD);
        const NameList issuer = ReadNameList(issuerDN, issuerDNLength);
        const SignatureScheme scheme(mechanism);
        RequireGostEngine();

        const TokenSession token(session);
        const Request request = FromDer(d2i_X509_REQ, encoded, CKR_FUNCTION_FAILED);
        if (scheme.IsGost()) // An issuer key on an unknown curve is refused before it signs.
            ParamSetName(token.GetAttributes(privateKey, {{CKA_GOSTR3410_PARAMS, kMaxIssuerParamSetSize}}).front());
        // The request has to pass its check before anything is signed. A bad signature is
        // CKR_FUNCTION_FAILED here, unlike in vkPKCS11xVerifyReqEx.
        VerifyRequest(token, publicKey, request.Get(), scheme, CKR_FUNCTION_FAILED);

        const char* serialText = reinterpret_cast<const char*>(serial);
        output.Store(
            scheme.Sign(token, privateKey, MakeCertificateBody(request.Get(), serialText, issuer, days, scheme)));
    });
}
