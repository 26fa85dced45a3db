// What the tests of software cryptography share: a token that leaves everything to software, and keys for it.
#pragma once

#include "Support/ModuleTest.h"
#include "Tools/OID.h"

#include <gcrypt.h>

namespace vk::test {

using SoftwareTest = TestTokenTest;

// A key that may be used for anything.
inline Template SecretKey(CK_KEY_TYPE type, ByteView value)
{
    return {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, type}, {CKA_VALUE, value},     {CKA_ENCRYPT, true},
            {CKA_DECRYPT, true},         {CKA_SIGN, true},     {CKA_VERIFY, true},     {CKA_WRAP, true},
            {CKA_UNWRAP, true},          {CKA_DERIVE, true},   {CKA_EXTRACTABLE, true}};
}

inline Template GostKey(ByteView value, ByteView paramSet = OID::kGost28147CryptoProA)
{
    return SecretKey(CKK_GOST28147, value).With({{CKA_GOST28147_PARAMS, paramSet}});
}

// Bytes without a short period, the same in every run.
inline Bytes Noise(size_t size)
{
    Bytes bytes(size);
    auto state = static_cast<uint32_t>(size);
    for (uint8_t& byte : bytes) {
        state = state * 1664525 + 1013904223;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

inline Bytes Part(ByteView bytes, size_t offset, size_t size)
{
    return ToBytes(bytes.subspan(offset, size));
}

// Second opinions from libgcrypt. S-boxes go by their dotted identifiers.
namespace gcrypt {

Bytes Digest(int algorithm, ByteView data);
Bytes Encrypt(int algorithm, int mode, ByteView key, ByteView iv, ByteView data, const char* sBox = nullptr);
// The whole MAC; for GOST 28147-89 that is the last state, of eight bytes.
Bytes Mac(int algorithm, ByteView key, ByteView data, ByteView iv = {}, const char* sBox = nullptr);

} // namespace gcrypt
} // namespace vk::test
