// An RSA or EC key in OpenSSL's hands: the source of keys to import, and the judge of what the token computes.
#pragma once

#include "Support/Client.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace vk::test {

class ReferenceKey
{
public:
    static ReferenceKey Rsa(unsigned bits);
    static ReferenceKey Ec(const char* curve);
    // The public key that the token's object describes.
    static ReferenceKey From(const Session& session, CK_OBJECT_HANDLE publicKey);
    // A named curve's CKA_EC_PARAMS.
    static Bytes CurveId(const char* curve);

    // For token objects that may do all that their kind can.
    Template PublicTemplate() const;
    Template PrivateTemplate() const;
    KeyHandles Import(const Session& session, const Template& more = {}) const;

    // By OpenSSL's parameter name, without leading zeros.
    Bytes Number(const char* name) const;

    // Signatures are in the token's form. Without a digest the data is signed as it is.
    Bytes Sign(const char* digest, ByteView data) const;
    bool Verifies(const char* digest, ByteView data, ByteView signature) const;
    // `padding` is one of the RSA_*_PADDING.
    Bytes Encrypt(int padding, ByteView data) const;
    Bytes Decrypt(int padding, ByteView data) const;

private:
    explicit ReferenceKey(EVP_PKEY* key);

    bool IsRsa() const { return EVP_PKEY_is_a(m_Key.get(), "RSA"); }
    size_t Size() const { return static_cast<size_t>(EVP_PKEY_get_bits(m_Key.get()) + 7) / 8; }
    Template CommonTemplate(CK_OBJECT_CLASS objectClass) const;

    std::shared_ptr<EVP_PKEY> m_Key;
};

} // namespace vk::test
