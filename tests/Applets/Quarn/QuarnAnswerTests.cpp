#include "Applets/Quarn/QuarnTest.h"
#include "Applets/Quarn/ReferenceKey.h"

namespace vk::test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr uint8_t kReadBinary = 0xB0;
constexpr uint8_t kSecurityOperation = 0x2A;

class QuarnAnswers : public QuarnTest
{
public:
    const ReferenceKey reference = ReferenceKey::Rsa(1024);
    const Session session = (Start(), Session::AsUser());
    const KeyHandles keys = reference.Import(session);
};

// An answer that does not fit is the card's fault, refused where it is read, and no broken condition of ours.
TEST_F(QuarnAnswers, MalformedAnswersAreRefusedWhereTheyAreRead)
{
    const Bytes cryptogram = reference.Encrypt(RSA_PKCS1_PADDING, Text("abc"));
    const struct
    {
        uint8_t instruction;
        sim::Bytes answer;
        const char* source;
        std::function<void()> call;
    } cases[] = {
        // A signature longer than the key's modulus.
        {kSecurityOperation, sim::Bytes(129, 7), "PSOSignature.cpp",
         [&] { session.Sign(CKM_RSA_PKCS, keys.privateKey, Hex("01")); }},
        // More plain text than two blocks of the key.
        {kSecurityOperation, sim::EncodeTlv(0x80, sim::Bytes(257, 7)), "PSOEncryptDecrypt.cpp",
         [&] { session.Decrypt(CKM_RSA_PKCS, keys.privateKey, cryptogram); }},
        // The stamp at the end of a known object's file.
        {kReadBinary, sim::Bytes(3), "QuarnTools.cpp", [&] { session.Find(); }},
    };
    for (const auto& test : cases) {
        AnswerInstead(test.instruction, test.answer);
        const LogCapture log;
        EXPECT_FAILS(CKR_GENERAL_ERROR, test.call()) << test.source;
        EXPECT_FALSE(CancelAnswer()) << test.source;
        EXPECT_THAT(log.Text(), HasSubstr(std::string("Error code 0x5 raised in ") + test.source));
        EXPECT_THAT(log.Text(), Not(HasSubstr("ASSERTTION FAILED"))) << test.source;
    }
}

} // namespace
} // namespace vk::test
