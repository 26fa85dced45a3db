// Owners of OpenSSL objects, and of the errors that OpenSSL raises.
#pragma once

#include "Tools/Bytes.h"
#include "Tools/Error.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <type_traits>

namespace vk {

// The function that releases a T. Numbers and points are cleared too, since they may be key material.
template <class T>
inline constexpr auto kOpenSSLRelease = nullptr;

// clang-format off
template <> inline constexpr auto kOpenSSLRelease<ASN1_OBJECT> = ASN1_OBJECT_free;
template <> inline constexpr auto kOpenSSLRelease<ASN1_STRING> = ASN1_STRING_free;
template <> inline constexpr auto kOpenSSLRelease<BIGNUM> = BN_clear_free;
template <> inline constexpr auto kOpenSSLRelease<BIO> = BIO_vfree;
template <> inline constexpr auto kOpenSSLRelease<BN_CTX> = BN_CTX_free;
template <> inline constexpr auto kOpenSSLRelease<EC_GROUP> = EC_GROUP_free;
template <> inline constexpr auto kOpenSSLRelease<EC_KEY> = EC_KEY_free;
template <> inline constexpr auto kOpenSSLRelease<EC_POINT> = EC_POINT_clear_free;
template <> inline constexpr auto kOpenSSLRelease<ECDSA_SIG> = ECDSA_SIG_free;
template <> inline constexpr auto kOpenSSLRelease<EVP_CIPHER_CTX> = EVP_CIPHER_CTX_free;
template <> inline constexpr auto kOpenSSLRelease<EVP_MD_CTX> = EVP_MD_CTX_free;
template <> inline constexpr auto kOpenSSLRelease<EVP_PKEY> = EVP_PKEY_free;
template <> inline constexpr auto kOpenSSLRelease<EVP_PKEY_CTX> = EVP_PKEY_CTX_free;
template <> inline constexpr auto kOpenSSLRelease<HMAC_CTX> = HMAC_CTX_free;
template <> inline constexpr auto kOpenSSLRelease<PKCS7> = PKCS7_free;
template <> inline constexpr auto kOpenSSLRelease<RSA> = RSA_free;
template <> inline constexpr auto kOpenSSLRelease<SSL> = SSL_free;
template <> inline constexpr auto kOpenSSLRelease<SSL_CTX> = SSL_CTX_free;
template <> inline constexpr auto kOpenSSLRelease<X509> = X509_free;
template <> inline constexpr auto kOpenSSLRelease<X509_ALGOR> = X509_ALGOR_free;
template <> inline constexpr auto kOpenSSLRelease<X509_CRL> = X509_CRL_free;
template <> inline constexpr auto kOpenSSLRelease<X509_EXTENSION> = X509_EXTENSION_free;
template <> inline constexpr auto kOpenSSLRelease<X509_NAME> = X509_NAME_free;
template <> inline constexpr auto kOpenSSLRelease<X509_REQ> = X509_REQ_free;
template <> inline constexpr auto kOpenSSLRelease<X509_STORE> = X509_STORE_free;
template <> inline constexpr auto kOpenSSLRelease<X509_STORE_CTX> = X509_STORE_CTX_free;
// clang-format on

// Owns one OpenSSL object: `OpenSSLWrapper context(EVP_MD_CTX_new());`. A null one fails with CKR_HOST_MEMORY.
template <class T>
class OpenSSLWrapper
{
public:
    using Deleter = void (*)(T*);

    explicit OpenSSLWrapper(T* data, SourcePosition where = SourcePosition::Current())
        : OpenSSLWrapper(data, kOpenSSLRelease<T>, where)
    {
        static_assert(!std::is_null_pointer_v<decltype(kOpenSSLRelease<T>)>, "name the release function");
    }

    OpenSSLWrapper(T* data, std::type_identity_t<Deleter> deleter, SourcePosition where = SourcePosition::Current())
        : m_Data(deleter ? data : nullptr, deleter)
    {
        Assert(deleter, "deleter", where);
        Require(data, CKR_HOST_MEMORY, where);
    }

    T* Get() const
    {
        Require(m_Data, CKR_HOST_MEMORY);
        return m_Data.get();
    }
    T* operator->() const { return Get(); }

    // Gives the object up, to an OpenSSL call that takes it over.
    T* Release() noexcept { return m_Data.release(); }

private:
    std::unique_ptr<T, Deleter> m_Data;
};

// An unsigned number. Its bytes are big-endian, or little-endian when `reversed`.
class BigNumber
{
public:
    BigNumber();
    // No bytes at all fail with CKR_HOST_MEMORY.
    explicit BigNumber(ByteView bytes, bool reversed = false);

    BIGNUM* Get() const;
    // Gives the number up, to an OpenSSL call that takes it over.
    BIGNUM* Release() noexcept { return m_Data.Release(); }

    // Without leading zeros; zero has no bytes.
    Bytes ToBytes(bool reversed = false) const;

private:
    OpenSSLWrapper<BIGNUM> m_Data;
};

// The thread's error queue is the host's. This takes the errors raised during its life off it again, and only those.
class OpenSSLErrorScope
{
public:
    OpenSSLErrorScope() { ERR_set_mark(); }
    ~OpenSSLErrorScope() { ERR_pop_to_mark(); }
    OpenSSLErrorScope(const OpenSSLErrorScope&) = delete;
    OpenSSLErrorScope& operator=(const OpenSSLErrorScope&) = delete;
};

// The newest error on this thread's queue, for a log line, which makes its text only if it is written. Taking the
// error off the queue is left to an OpenSSLErrorScope.
LogDeferredText OpenSSLErrorText() noexcept;

} // namespace vk
