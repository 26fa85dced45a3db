// What a token leaves to software is served with the answers that the standards give, and the token's refusal shows
// in the log from the level of messages on, and below it not at all.
#include "Support/LogCapture.h"
#include "Tokens/SoftwareBehindToken.h"

#include <gmock/gmock.h>

namespace vk::test {

const Bytes kAesKey = Hex("603deb1015ca71be2b73aef0857d7781 1f352c073b6108d72d9810a30914dff4");
const Bytes kAesIv = Hex("000102030405060708090a0b0c0d0e0f");
const Bytes kAesPlain = Hex("6bc1bee22e409f96e93d7e117393172a");
const Bytes kAesCipher = Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6");
const Bytes kDigestOfAbc = Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
const Bytes kMacData = Text("what do ya want for nothing?");
const Bytes kMac = Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

sim::Card& SoftwareBehindToken::Start()
{
    Initialize();
    return Insert(GetParam()->MakeCard());
}

CK_OBJECT_HANDLE SoftwareBehindToken::CreateKey(CK_KEY_TYPE type, ByteView value, CK_ATTRIBUTE_TYPE usage) const
{
    return session.Create(
        {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, type}, {CKA_TOKEN, false}, {CKA_VALUE, value}, {usage, true}});
}

void SoftwareBehindToken::MakeShortCalls() const
{
    // FIPS 180-4, RFC 4231 test case 2, NIST SP 800-38A F.2.5.
    EXPECT_EQ(session.Digest(CKM_SHA256, Text("abc")), kDigestOfAbc);
    EXPECT_EQ(session.Sign(CKM_SHA256_HMAC, hmacKey, kMacData), kMac);
    EXPECT_EQ(session.Encrypt({CKM_AES_CBC, kAesIv}, aesKey, kAesPlain), kAesCipher);
}

namespace {

TEST_P(SoftwareBehindToken, ServesWhatTheTokenDeclinesAndTheLogSaysSoFromMessagesOn)
{
    for (const LogLevel level : {LogLevel::Off, LogLevel::Arguments, LogLevel::Messages, LogLevel::Dumps}) {
        SCOPED_TRACE(static_cast<int>(level));
        const LogCapture log(level);
        MakeShortCalls();
        const auto declines = std::ranges::count_if(
            log.Lines(), [](const std::string& line) { return line.find(": Error code 0x") != std::string::npos; });
        EXPECT_EQ(declines, level >= LogLevel::Messages ? 3 : 0) << log.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(, SoftwareBehindToken, testing::ValuesIn(TokenKinds()), KindName);

} // namespace
} // namespace vk::test
