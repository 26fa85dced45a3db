// A token of each kind with a user logged in and two session keys, for a digest, an HMAC and an AES encryption that
// the token leaves to software.
#pragma once

#include "Tokens/TokenKinds.h"

namespace vk::test {

// NIST SP 800-38A, F.2.5.
extern const Bytes kAesKey;
extern const Bytes kAesIv;
extern const Bytes kAesPlain;
extern const Bytes kAesCipher;
// RFC 4231, test case 2, with the key "Jefe".
extern const Bytes kMacData;
extern const Bytes kMac;

class SoftwareBehindToken : public ModuleTest, public testing::WithParamInterface<const TokenKind*>
{
public:
    // Each checks its answer against the standard's.
    void MakeShortCalls() const;

protected:
    // A session key.
    CK_OBJECT_HANDLE CreateKey(CK_KEY_TYPE type, ByteView value, CK_ATTRIBUTE_TYPE usage) const;

private:
    sim::Card& Start();

public:
    sim::Card& card = Start();
    const Session session = Session::AsUser();
    const CK_OBJECT_HANDLE hmacKey = CreateKey(CKK_GENERIC_SECRET, AsBytes("Jefe"), CKA_SIGN);
    const CK_OBJECT_HANDLE aesKey = CreateKey(CKK_AES, kAesKey, CKA_ENCRYPT);
};

} // namespace vk::test
