/*
 * Feeds the module answers of the wrong length, one command at a time, and checks that the call
 * fails with CKR_GENERAL_ERROR and that the log names the source file which read the answer. Each
 * row pairs a command prefix with the false answer, that source file and a call that sends the
 * command.
 */
#include "Applets/Ferrox2/Fx2Test.h"

namespace vk::test {
namespace {

using testing::HasSubstr;
using testing::Not;
using Fx2Answers = Fx2Test;

// An answer of the wrong length is the card's fault, refused where it is read, and no broken condition of ours.
TEST_F(Fx2Answers, MalformedAnswersAreRefusedWhereTheyAreRead)
{
    // Both objects are made before an answer is falsified, because rows below need them intact.
    const CK_OBJECT_HANDLE hmacKey = Import(SecretKey(Counting(32)));
    const CK_OBJECT_HANDLE object = session.Create(Data("kept"));
    const struct
    {
        const char* command;
        sim::Bytes answer;
        const char* source;
        std::function<void()> call;
    } cases[] = {
        // Half a directory record.
        {"80 4C 70", sim::FromHex("0001 01 01BF 0010  FFFF 00"), "FX2Apdu.cpp", [&] { session.Find(); }},
        {"80 4C 60", sim::Bytes(3), "FX2Apdu.cpp",
         [&] {
             session.Set(object, {{CKA_LABEL, "new"}});
         }},
        {"80 1C 50", sim::Bytes(2), "FX2Apdu.cpp", [&] { GeneratePair(); }},
        {"80 38 20 00", sim::Bytes(31), "FX2Apdu.cpp", [&] { session.Create(Data("large", Bytes(300))); }},
        {"80 38 20 02", sim::Bytes(63), "Ferrox2Control.cpp",
         [&] { token.Query<ExtendedInfo>(VK_CTRL_FX2_GET_EXTENDED_INFO); }},
        {"80 38 40", sim::Bytes(31), "Ferrox2Control.cpp", [&] { token.Query(VK_CTRL_FX2_GET_CHECKSUM); }},
        {"80 3E 50", sim::Bytes(33), "FX2DigestOperation.cpp", [&] { session.Digest(CKM_GOSTR3411, Text("abc")); }},
        {"80 3E 80", sim::Bytes(31), "FX2SignatureOperation.cpp",
         [&] { session.Sign(CKM_GOSTR3411_HMAC, hmacKey, Text("abc")); }},
        // The channel's set-up, whose answer carries a challenge and the card's key.
        {"80 4E 10", sim::Bytes(71), "FX2ProtectedChannel.cpp",
         [&] {
             // The channel is set up by a login, so the row logs out, asks for the channel and
             // logs in again.
             session.Logout();
             UseChannelAtLogin();
             session.Login();
         }},
    };
    for (const auto& test : cases) {
        Answer(sim::FromHex(test.command), test.answer);
        // A new capture for each row keeps an earlier row's message from satisfying the check.
        const LogCapture log;
        EXPECT_FAILS(CKR_GENERAL_ERROR, test.call()) << test.command;
        // 0x5 is the value of CKR_GENERAL_ERROR.
        EXPECT_THAT(log.Text(), HasSubstr(std::string("Error code 0x5 raised in ") + test.source)) << test.command;
        EXPECT_THAT(log.Text(), Not(HasSubstr("ASSERTTION FAILED"))) << test.command;
    }
}

} // namespace
} // namespace vk::test
