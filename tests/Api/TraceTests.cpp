/*
 * Compares the trace lines that the module writes for its calls with their exact text, tabs and
 * padding included. The fixture captures the log at the level that shows arguments; a test makes a
 * call and then takes its line, which also empties the log for the next call. A second capture in
 * some tests looks at another level at the same time. Many of the calls fail on purpose, since
 * what is shown matters here and not what is done.
 */
#include "Support/LogCapture.h"
#include "Support/ModuleTest.h"

namespace vk::test {
namespace {

using testing::HasSubstr;
using testing::Not;

class CallLines : public TestTokenTest
{
public:
    // The one line written since the last, with "T" for its duration.
    std::string Line()
    {
        // Takes and clears the log in one go, so it has to follow each traced call. Unless there
        // is exactly one line, the whole list is returned as text, and the failed comparison then
        // shows what was written.
        const std::vector<std::string> lines = log.Lines();
        log.Clear();
        if (lines.size() != 1)
            return testing::PrintToString(lines);
        std::string line = lines.front();
        // The three characters skipped are the bracket, the tab and the parenthesis, so "(12 ms)"
        // becomes "(T ms)". The bracket that closes the arguments is not followed by a parenthesis
        // and cannot be mistaken for this one.
        const size_t duration = line.find("]\t(") + 3;
        return line.replace(duration, line.find(" ms)") - duration, "T");
    }

    std::string Arguments()
    {
        const std::string line = Line();
        // Drops everything up to and including the tab after the duration, five characters from
        // the space before "ms".
        return line.substr(line.find(" ms)\t") + 5);
    }

    // As a member of the derived class it is made after the base, so nothing that the base's
    // constructor does is captured.
    LogCapture log{LogLevel::Arguments};
    CK_BYTE bytes[32] = {};
    CK_ULONG number = sizeof bytes;
};

TEST_F(CallLines, NameTheCallItsAppletItsResultAndItsArguments)
{
    session.Login();
    EXPECT_EQ(Line(), "C_Login(Test)\t\t[CKR_OK 0x00000000]\t(T ms)\tIn: [ hSession = 0x00000001;\tuserType = user;\t"
                      "pPin = <hidden>;\tulPinLen = <hidden>;\t]\t");

    const CK_OBJECT_HANDLE object = session.Create({{CKA_CLASS, CKO_DATA}, {CKA_VALUE, "secret"}});
    EXPECT_EQ(Line(), "C_CreateObject(Test)\t\t[CKR_OK 0x00000000]\t(T ms)\tIn: [ hSession = 0x00000001;\t"
                      "pTemplate =  2 total: 0x00000000 (CKA_CLASS): 0x00000000 (CKO_DATA) ;"
                      "0x00000011 (CKA_VALUE): <hidden>;\t]\tOut: [ phObject = 0x00000001;\t]");

    const Template label = {{CKA_LABEL, "a copy"}};
    // A call that the module does not support still shows its input, but its line ends without an
    // output part.
    C_CopyObject(session, object, label.Data(), label.Count(), &number);
    EXPECT_EQ(Line(), "C_CopyObject(Test)\t\t[CKR_FUNCTION_NOT_SUPPORTED 0x00000054]\t(T ms)\t"
                      "In: [ hSession = 0x00000001;\thObject = 0x00000001;\t"
                      "pTemplate =  1 total: 0x00000003 (CKA_LABEL): a copy;\t]\t");

    C_GetFunctionList(nullptr);
    EXPECT_EQ(Line(), "C_GetFunctionList\t\t[CKR_ARGUMENTS_BAD 0x00000007]\t(T ms)\t");

    VK_TOKEN_PROPERTIES properties{};
    VK_GetTokenProperties(kReader, &properties);
    // This function writes no line at all, so the text is compared and not Line(), which expects
    // one.
    EXPECT_EQ(log.Text(), "");
}

TEST_F(CallLines, NameTheAppletOnlyWhereThereIsASlot)
{
    session.Close();
    EXPECT_THAT(Line(), testing::StartsWith("C_CloseSession(Test)\t"));
    C_CloseAllSessions(0);
    EXPECT_THAT(Line(), testing::StartsWith("C_CloseAllSessions(Test)\t"));
    // Slot 1 exists but holds no token, which gives the replacement text in place of a name. Slot
    // 20 below lies just past the last of the 20 slots, so there the parentheses are missing
    // altogether.
    C_CloseAllSessions(1);
    EXPECT_THAT(Line(), testing::StartsWith("C_CloseAllSessions(Cannot read applet name)\t"));

    const LogCapture messages(LogLevel::Messages);
    C_CloseAllSessions(20);
    // The handle belongs to no session; the message shows it in decimal, so 0x10001 reads 65537.
    C_Logout(0x10001);
    EXPECT_THAT(messages.Text(), HasSubstr(": Cannot find slot: 20\n"));
    EXPECT_THAT(messages.Text(), HasSubstr("\tC_CloseAllSessions\t"));
    EXPECT_THAT(messages.Text(), HasSubstr(": Cannot find slot for session : 65537\n"));
    EXPECT_THAT(messages.Text(), HasSubstr("\tC_Logout\t"));
}

TEST_F(CallLines, ShowWhatTheCallHasFilledIn)
{
    CK_INFO info;
    C_GetInfo(&info);
    // The texts keep the blanks that pad them to 32 characters, and the structure stands under the
    // input although the call fills it in.
    EXPECT_EQ(Arguments(), "In: [ pInfo = Cryptoki version: 2::30; Manufacturer: Norveth R.D.                    ; "
                           "Flags: 0x00000000 Library Description: Velkor PKCS#11 module           ; "
                           "Library version: 2::1;\t]\t");

    GetSlots();
    EXPECT_EQ(Arguments(), "In: [ tokenPresent = true;\t]\tOut: [ pSlotList = 0x00000000;\tpulCount = 0x00000001;\t]");

    // The count now exceeds the array, which must not be read up to it.
    const auto oneSlot = std::make_unique<CK_SLOT_ID>();
    // There is room for one slot while all 20 are asked for, so the count comes back as 0x14. The
    // array is a heap block of exactly one element, where a memory checker can notice a read past
    // its end.
    CK_ULONG count = 1;
    C_GetSlotList(CK_FALSE, oneSlot.get(), &count);
    EXPECT_EQ(Arguments(), "In: [ tokenPresent = false;\t]\tOut: [ pSlotList = <empty>;\tpulCount = 0x00000014;\t]");

    // A single number is shown as the call left it, also after a failure.
    CK_SLOT_ID slot = 7;
    C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    EXPECT_EQ(Line(), "C_WaitForSlotEvent\t\t[CKR_NO_EVENT 0x00000008]\t(T ms)\tIn: [ flags = 0x00000001;\t]\t"
                      "Out: [ pSlot = 0x00000007;\tpReserved = <empty>;\t]");
}

// People and scripts search logs for these words, so they stay even where they are not the parameters' names.
TEST_F(CallLines, KeepTheirEstablishedWords)
{
    // No digest or verification has been started, but the arguments are traced whatever the
    // result. The expected words are literal, down to pulDigetLen.
    C_Digest(session, bytes, 1, bytes, &number);
    EXPECT_EQ(Arguments(), "In: [ hSession = 0x00000001;\tpData = <hidden>;\tulDataLen = <hidden>;\t]\t"
                           "Out: [ pDigest = <hidden>;\tpulDigetLen = <hidden>;\t]");

    C_Verify(session, bytes, 1, bytes, 1);
    // The signature is input to this call, yet it is listed under the output.
    EXPECT_EQ(Arguments(), "In: [ hSession = 0x00000001;\tpData = <hidden>;\tulDataLen = <hidden>;\t]\t"
                           "Out: [ pSignature = <hidden>;\tpulSignatureLen = <hidden>;\t]");

    const Template key = {{CKA_TOKEN, true}};
    C_UnwrapKey(session, Mechanism(CKM_AES_CBC, Hex("0A 0B")).Get(), 1, bytes, 1, key.Data(), 1, &number);
    // The template is input too but stands under the output, followed by its count. The two bytes
    // of the mechanism's parameter are shown in the clear.
    EXPECT_EQ(Arguments(), "In: [ hSession = 0x00000001;\tpMechanism = 0x00001082 (CKM_AES_CBC) ; 0x0a, 0x0b;\t"
                           "hWrappingKey = <hidden>;\tulWrappedKeyLen = <hidden>;\t]\t"
                           "Out: [ pTemplate =  1 total: 0x00000001 (CKA_TOKEN): true ;\t"
                           "ulAttributeCount = 0x00000001;\tphKey = <hidden>;\t]");

    C_vkCtrl(0, VK_CTRL_GET_ISD_DATA, nullptr, &number);
    EXPECT_EQ(Arguments(), "In: [ slot = 0x00000000;\toperation = 0x0000000a (VK_CTRL_GET_ISD_DATA);\t"
                           "pData = <hidden>;\tulDataLen = <hidden>;\t]\t");
}

TEST_F(CallLines, NoLevelShowsAPin)
{
    const LogCapture everything(LogLevel::Dumps);
    session.SetPin(kUserPin, "13572468");
    // The security officer has to be logged in before InitPin, which sets the user's PIN anew.
    session.Login(CKU_SO, kSoPin);
    session.InitPin(kUserPin);
    Token().Init(kSoPin, "Fresh");

    // The label proves that these calls did reach the captured log; without it, the absence of the
    // PINs would also hold for an empty log.
    EXPECT_THAT(everything.Text(), HasSubstr("pLabel = Fresh                           ;"));
    for (const std::string_view pin : {kUserPin, kSoPin, std::string_view("13572468")})
        EXPECT_THAT(everything.Text(), Not(HasSubstr(pin)));
}

} // namespace
} // namespace vk::test
