#include "FerroxTest.h"

namespace vk::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// An answer or a stored record that does not fit is the card's fault, refused where it is read, and no broken
// condition of ours.
TEST_F(Ferrox, MalformedAnswersAreRefusedWhereTheyAreRead)
{
    const KeyHandles keys = NewPair();
    session.Create(Data(digest));
    const struct
    {
        const char* command;
        const char* answer;
        const char* source;
        std::function<void()> call;
    } cases[] = {
        {"80 14 10 10", "00", "FX1Apdu.cpp",
         [&] {
             token.ControlRecord(VK_CTRL_FX1_SIGN_CHEQUE, SignCheque{keys.privateKey, {}, {}, {}});
         }},
        {"80 15 10 10", "00000000 000000", "FX1Apdu.cpp",
         [&] { token.Query<ChequeCounters>(VK_CTRL_FX1_GET_COUNTERS); }},
        // An object whose class is stored in two bytes.
        {"80 13 40", "00000000 0002 0000", "FX1Common.cpp", [&] { session.Find(); }},
    };
    for (const auto& test : cases) {
        card.FailAt(1, Answers(Hex(test.answer)), Hex(test.command));
        const LogCapture log;
        EXPECT_FAILS(CKR_GENERAL_ERROR, test.call()) << test.command;
        EXPECT_THAT(log.Text(), HasSubstr(std::string("Error code 0x5 raised in ") + test.source)) << test.command;
        EXPECT_THAT(log.Text(), Not(HasSubstr("ASSERTTION FAILED"))) << test.command;
    }
}

} // namespace
} // namespace vk::test
