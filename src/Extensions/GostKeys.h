// GOST R 34.10-2001 public keys, between the token's form and OpenSSL's.
// A token's value is x then y, each 32 bytes little-endian.
#pragma once

#include "Extensions/TokenSession.h"

namespace vk {

constexpr size_t kGostPublicKeySize = 64;
constexpr size_t kGostSignatureSize = 64;
constexpr size_t kGostDigestSize = 32;

// CKR_FUNCTION_FAILED on a system without the engine.
void RequireGostEngine(SourcePosition where = SourcePosition::Current());

// The engine's name for a value of CKA_GOSTR3410_PARAMS; an unknown one is CKR_ATTRIBUTE_VALUE_INVALID.
const char* ParamSetName(ByteView oid);

OpenSSLWrapper<EVP_PKEY> InitGostPublicKey(ByteView value, ByteView paramSet);

// Whether it is a GOST R 34.10-2001 key with a public point. It may be null.
bool IsGostKey(const EVP_PKEY* key);

// The token's form of the point; any other key fails with `onOtherKey`.
Bytes GostPublicKeyValue(const EVP_PKEY* key, CK_RV onOtherKey);

// Makes a session object of the key, which lasts until its session is closed.
CK_OBJECT_HANDLE ImportGostPublicKey(const TokenSession& token, const EVP_PKEY* key);

} // namespace vk
