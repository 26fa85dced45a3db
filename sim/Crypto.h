// The OpenSSL calls that every applet needs. A failure refuses the command with 6F 00.
#pragma once

#include "sim/Apdu.h"

#include <memory>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace sim {

template <auto Free>
struct Freer
{
    template <typename T>
    void operator()(T* object) const
    {
        Free(object);
    }
};

template <typename T, auto Free>
using Owned = std::unique_ptr<T, Freer<Free>>;

using BigNum = Owned<BIGNUM, BN_free>;
using BigNumContext = Owned<BN_CTX, BN_CTX_free>;
using CipherContext = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using DigestContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using EcGroup = Owned<EC_GROUP, EC_GROUP_free>;
using EcPoint = Owned<EC_POINT, EC_POINT_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using KeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// For OpenSSL's results: positive numbers and non-null pointers pass.
void Check(int result);
template <typename T>
T* Check(T* object)
{
    Check(object ? 1 : 0);
    return object;
}

// Loads the engine on first use, unless the process has it already, and never releases it.
ENGINE* GostEngine();

// By OpenSSL's names, the engine's included: "sha256", "md_gost94", "md_gost12_256", "des-ede3-cbc", "gost89-cnt".
const EVP_MD* DigestByName(const char* name);
const EVP_CIPHER* CipherByName(const char* name);

Bytes Random(size_t count);
Bytes Digest(const char* name, ByteView data);
Bytes Hmac(const char* digestName, ByteView key, ByteView data);
// Without padding. A key, starting value or data of the wrong length is refused with 67 00.
Bytes Encrypt(const char* cipherName, ByteView key, ByteView iv, ByteView data);
Bytes Decrypt(const char* cipherName, ByteView key, ByteView iv, ByteView data);

// Big-endian. A size of 0 asks for the shortest form.
BigNum ToBigNum(ByteView bytes);
Bytes FromBigNum(const BIGNUM* number, size_t size = 0);

std::string ToBase64(ByteView bytes);
// Refuses malformed text with 6A 80.
Bytes FromBase64(ByteView text);

} // namespace sim
