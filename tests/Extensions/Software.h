// The other side of the extensions: keys, certificates, messages and requests that OpenSSL makes and judges alone.
#pragma once

#include "Tools/OpenSSLWrappers.h"

namespace vk::test {

// A software key with its certificate.
class Party
{
public:
    struct Options
    {
        const char* key = "A"; // a GOST parameter set, or "RSA"
        const Party* issuer = nullptr;
        long serial = 1;
        long expiresInDays = 30;
    };

    Party(std::string_view commonName, const Options& options);
    explicit Party(std::string_view commonName) : Party(commonName, Options()) {}

    Bytes Certificate() const;
    Bytes Request() const;
    // `flags` are those of PKCS7_sign.
    Bytes Sign(ByteView content, int flags, const Party* cosigner = nullptr) const;
    Bytes RevocationList(std::initializer_list<long> revokedSerials = {}) const;

private:
    const EVP_MD* Digest() const;

    OpenSSLWrapper<EVP_PKEY> m_Key;
    OpenSSLWrapper<X509> m_Certificate;
};

template <class T>
OpenSSLWrapper<T> Decoded(T* (*decode)(T**, const unsigned char**, long), ByteView bytes)
{
    const unsigned char* position = bytes.data();
    return OpenSSLWrapper<T>(decode(nullptr, &position, static_cast<long>(bytes.size())));
}

template <class Encode, class T>
Bytes Encoded(Encode encode, const OpenSSLWrapper<T>& object)
{
    Bytes bytes(encode(object.Get(), nullptr));
    unsigned char* position = bytes.data();
    encode(object.Get(), &position);
    return bytes;
}

Bytes GostHash(ByteView data);
// The content that OpenSSL has verified, or the text "refused".
Bytes VerifiedContent(ByteView message, ByteView detachedContent = {});
bool RequestVerifies(ByteView request);
bool IsSignedBy(ByteView certificate, ByteView issuer);
// All that OpenSSL prints of a request or a certificate, with names in UTF-8 and with their string types.
std::string RequestText(ByteView request);
std::string CertificateText(ByteView certificate);

// Copies with one bit changed: in the last byte, and in the first place where `part` occurs.
Bytes Altered(Bytes bytes);
Bytes Altered(Bytes bytes, ByteView part);

} // namespace vk::test
