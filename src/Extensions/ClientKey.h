// A token's GOST R 34.10-2001 key as OpenSSL's TLS code wants it: an EVP_PKEY that can sign and decrypt.
#pragma once

#include "Extensions/TokenSession.h"

namespace vk {

struct TokenKeyBinding
{
    TokenSession token;
    CK_OBJECT_HANDLE key;
};

// Sends the signatures and the key-transport decryptions of this one key object to the token; other keys stay as they
// are. The binding must outlive every use of the key. Any other kind of key fails with CKR_FUNCTION_FAILED.
void BindToToken(EVP_PKEY* publicKey, const TokenKeyBinding& binding);

} // namespace vk
