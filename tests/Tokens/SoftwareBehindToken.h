// A token of each kind with a user logged in and two session keys, for a digest, an HMAC and an AES encryption that
// the token leaves to software.
#pragma once

#include "Tokens/TokenKinds.h"

namespace vk::test {

// NIST SP 800-38A, F.2.5.
extern const Bytes kAesKey;

class SoftwareBehindToken : public ModuleTest, public testing::WithParamInterface<const TokenKind*>
{
public:
    // Each checks its answer against the standard's.
    void MakeShortCalls() const;

private:
    bool Start();
    CK_OBJECT_HANDLE CreateKey(CK_KEY_TYPE type, ByteView value, CK_ATTRIBUTE_TYPE usage) const;

    const bool m_Started = Start();

public:
    const Session session = Session::AsUser();
    const CK_OBJECT_HANDLE hmacKey = CreateKey(CKK_GENERIC_SECRET, AsBytes("Jefe"), CKA_SIGN);
    const CK_OBJECT_HANDLE aesKey = CreateKey(CKK_AES, kAesKey, CKA_ENCRYPT);
};

} // namespace vk::test
