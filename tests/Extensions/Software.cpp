/*
 * Plays the counterpart of the library with OpenSSL alone, making keys, certificates, requests,
 * signed messages and revocation lists and judging those of others. A Party generates its key and
 * certificate on construction, and all it produces later is signed with that key. Building steps
 * go through Must, which throws on failure, while the verifying functions report a refusal in
 * their result. GOST algorithms are looked up at run time, so they must be registered with OpenSSL
 * before a GOST Party is made.
 */
#include "Extensions/Software.h"

#include <openssl/x509v3.h>

#include <algorithm>

namespace vk::test {
namespace {

// Multiplied as long. Where that has 32 bits, periods up to 24855 days fit.
constexpr long kDay = 24 * 60 * 60;
// ONELINE would escape bytes above 127; without that flag Cyrillic names print as UTF-8. SHOW_TYPE
// adds the prefixes, such as UTF8STRING:, that the tests look for.
constexpr unsigned long kNameForm = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_SHOW_TYPE;

// Callers chain their steps with &&, so the first failure stops the chain and its error is the one
// reported.
void Must(bool succeeded)
{
    if (!succeeded)
        throw std::runtime_error(OpenSSLErrorText());
}

EVP_PKEY* Generate(std::string_view kind)
{
    if (kind == "RSA")
        return EVP_RSA_gen(1024);
    // Any other kind is taken as the name of a parameter set and passed on as a C string, so it
    // must end in a null character. The results are compared with 0 because OpenSSL also reports
    // failure with negative numbers, which would count as true.
    const OpenSSLWrapper context(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, nullptr));
    EVP_PKEY* key = nullptr;
    Must(EVP_PKEY_keygen_init(context.Get()) > 0 && EVP_PKEY_CTX_ctrl_str(context.Get(), "paramset", kind.data()) > 0 &&
         EVP_PKEY_keygen(context.Get(), &key) > 0);
    return key;
}

OpenSSLWrapper<BIO> Reader(ByteView bytes)
{
    // The BIO reads the caller's bytes in place, so they must outlive it. An empty view may hold a
    // null pointer, which BIO_new_mem_buf refuses, hence the literal.
    return OpenSSLWrapper(BIO_new_mem_buf(bytes.empty() ? "" : AsText(bytes).data(), static_cast<int>(bytes.size())));
}

std::string Written(const OpenSSLWrapper<BIO>& memory)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory.Get(), &data);
    // Copies the data, which belongs to the BIO and goes with it.
    return {data, data + size};
}

} // namespace

Party::Party(std::string_view commonName, const Options& options)
    : m_Key(Generate(options.key)), m_Certificate(X509_new())
{
    // Without an issuer the certificate is self-signed.
    const Party& issuer = options.issuer ? *options.issuer : *this;
    X509* certificate = m_Certificate.Get();
    const OpenSSLWrapper authority(X509V3_EXT_conf(nullptr, nullptr, "basicConstraints", "CA:TRUE"));
    // The order matters: the subject is filled in before the issuer's name is copied, since for a
    // self-signed certificate they are the same name, and the signature comes last because it
    // covers all the rest. Validity starts 30 days ago, so expiresInDays of -1 gives a certificate
    // that ran out yesterday.
    Must(X509_set_version(certificate, X509_VERSION_3) &&
         ASN1_INTEGER_set(X509_get_serialNumber(certificate), options.serial) &&
         X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "O", MBSTRING_UTF8, AsBytes("Tests").data(), -1,
                                    -1, 0) &&
         X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8, AsBytes(commonName).data(),
                                    static_cast<int>(commonName.size()), -1, 0) &&
         X509_set_issuer_name(certificate, X509_get_subject_name(issuer.m_Certificate.Get())) &&
         X509_gmtime_adj(X509_getm_notBefore(certificate), -30 * kDay) &&
         X509_gmtime_adj(X509_getm_notAfter(certificate), options.expiresInDays * kDay) &&
         X509_set_pubkey(certificate, m_Key.Get()) && X509_add_ext(certificate, authority.Get(), -1) &&
         X509_sign(certificate, issuer.m_Key.Get(), issuer.Digest()));
}

const EVP_MD* Party::Digest() const
{
    return EVP_PKEY_get_base_id(m_Key.Get()) == EVP_PKEY_RSA ? EVP_sha256() : EVP_get_digestbyname("md_gost94");
}

Bytes Party::Certificate() const
{
    return Encoded(i2d_X509, m_Certificate);
}

Bytes Party::Request() const
{
    return Encoded(i2d_X509_REQ, OpenSSLWrapper(X509_to_X509_REQ(m_Certificate.Get(), m_Key.Get(), Digest())));
}

Bytes Party::Sign(ByteView content, int flags, const Party* cosigner) const
{
    flags |= PKCS7_BINARY;
    // PKCS7_PARTIAL leaves the message open so that a cosigner can still join; PKCS7_final then
    // reads the content and signs for everyone. PKCS7_BINARY keeps line endings as they are.
    const OpenSSLWrapper message(PKCS7_sign(m_Certificate.Get(), m_Key.Get(), nullptr, nullptr, flags | PKCS7_PARTIAL));
    if (cosigner)
        Must(
            PKCS7_sign_add_signer(message.Get(), cosigner->m_Certificate.Get(), cosigner->m_Key.Get(), nullptr, flags));
    Must(PKCS7_final(message.Get(), Reader(content).Get(), flags));
    return Encoded(i2d_PKCS7, message);
}

Bytes Party::RevocationList(std::initializer_list<long> revokedSerials) const
{
    const OpenSSLWrapper list(X509_CRL_new());
    const OpenSSLWrapper yesterday(X509_gmtime_adj(nullptr, -kDay));
    for (const long serial : revokedSerials) {
        const OpenSSLWrapper number(ASN1_INTEGER_new());
        // X509_CRL_add0_revoked takes this entry over, so it has no wrapper, while the serial
        // number and date are copied into it and stay with theirs.
        X509_REVOKED* entry = X509_REVOKED_new();
        Must(ASN1_INTEGER_set(number.Get(), serial) && X509_REVOKED_set_serialNumber(entry, number.Get()) &&
             X509_REVOKED_set_revocationDate(entry, yesterday.Get()) && X509_CRL_add0_revoked(list.Get(), entry));
    }
    Must(X509_CRL_set_issuer_name(list.Get(), X509_get_subject_name(m_Certificate.Get())) &&
         X509_CRL_set1_lastUpdate(list.Get(), yesterday.Get()) && X509_CRL_sign(list.Get(), m_Key.Get(), Digest()));
    return Encoded(i2d_X509_CRL, list);
}

Bytes GostHash(ByteView data)
{
    Bytes digest(32);
    Must(EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_get_digestbyname("md_gost94"), nullptr));
    return digest;
}

Bytes VerifiedContent(ByteView message, ByteView detachedContent)
{
    const OpenSSLWrapper detached = Reader(detachedContent);
    const OpenSSLWrapper content(BIO_new(BIO_s_mem()));
    // PKCS7_NOVERIFY skips the certificate chain, so only the signatures count. Empty detached
    // content means that the message must carry its own.
    const bool verified =
        PKCS7_verify(Decoded(d2i_PKCS7, message).Get(), nullptr, nullptr,
                     detachedContent.empty() ? nullptr : detached.Get(), content.Get(), PKCS7_NOVERIFY) == 1;
    return ToBytes(AsBytes(verified ? Written(content) : "refused"));
}

bool RequestVerifies(ByteView request)
{
    const OpenSSLWrapper decoded = Decoded(d2i_X509_REQ, request);
    return X509_REQ_verify(decoded.Get(), X509_REQ_get0_pubkey(decoded.Get())) == 1;
}

bool IsSignedBy(ByteView certificate, ByteView issuer)
{
    // Checks the signature alone, not names or dates. Both decoded objects live until the end of
    // the statement, which the borrowed key needs.
    return X509_verify(Decoded(d2i_X509, certificate).Get(), X509_get0_pubkey(Decoded(d2i_X509, issuer).Get())) == 1;
}

std::string RequestText(ByteView request)
{
    const OpenSSLWrapper text(BIO_new(BIO_s_mem()));
    Must(X509_REQ_print_ex(text.Get(), Decoded(d2i_X509_REQ, request).Get(), kNameForm, 0));
    return Written(text);
}

std::string CertificateText(ByteView certificate)
{
    const OpenSSLWrapper text(BIO_new(BIO_s_mem()));
    Must(X509_print_ex(text.Get(), Decoded(d2i_X509, certificate).Get(), kNameForm, 0));
    return Written(text);
}

Bytes Altered(Bytes bytes)
{
    // In a request or certificate the signature comes last, so what was signed stays intact.
    bytes.back() ^= 1;
    return bytes;
}

Bytes Altered(Bytes bytes, ByteView part)
{
    const size_t offset = AsText(bytes).find(AsText(part));
    // If the part isn't found, at() throws, so a test can't go on with unchanged bytes. The "H" of
    // "Holder", 0x48, becomes "I", 0x49, and the encoding keeps its length.
    bytes.at(offset) ^= 1;
    return bytes;
}

} // namespace vk::test
