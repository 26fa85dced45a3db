/*
 * Runs calls through Traced and compares the line it logs at different levels. Traced takes the
 * function's name, a way to turn a handle into a name, the call itself, and entries for its inputs
 * and outputs. It returns the call's result and writes the line once the call has ended. OnlyLine
 * replaces the duration, which varies, so that whole lines can be compared.
 */
#include "Trace/CallTrace.h"

#include "Support/Expect.h"
#include "Support/LogCapture.h"

namespace vk::test {
namespace {

using namespace testing;
using namespace trace;

std::string Quarn(CK_ULONG handle)
{
    // For a handle without a name the line leaves out the parentheses after the function.
    return handle == 0x10001 ? "Quarn" : "";
}

// The log's one line, with "#" for the duration.
std::string OnlyLine(const LogCapture& log)
{
    const std::vector<std::string> lines = log.Lines();
    // With more or fewer lines the full log is returned, so that a failed comparison shows it.
    if (lines.size() != 1)
        return log.Text();
    std::string line = lines.front();
    const size_t digits = line.find("]\t(") + 3;
    return line.replace(digits, line.find_first_not_of("0123456789", digits) - digits, "#");
}

CK_RV Login(CK_RV result, CK_USER_TYPE userType = CKU_USER)
{
    return Traced("C_Login", {Quarn, 0x10001}, [&] { return result; },
                  {FormatULong("hSession", 0x10001), FormatUserType(userType), "pPin", "ulPinLen"});
}

TEST(CallTrace, LevelOneShowsTheResultAlone)
{
    const LogCapture log(LogLevel::Calls);
    EXPECT_RV(CKR_PIN_INCORRECT, Login(CKR_PIN_INCORRECT));
    EXPECT_EQ(OnlyLine(log), "C_Login(Quarn)\t\t[CKR_PIN_INCORRECT 0x000000a0]\t(# ms)");
}

TEST(CallTrace, LevelTwoAddsTheArguments)
{
    LogCapture log(LogLevel::Arguments);
    Login(CKR_OK);
    EXPECT_EQ(OnlyLine(log), "C_Login(Quarn)\t\t[CKR_OK 0x00000000]\t(# ms)\tIn: [ hSession = 0x00010001;\t"
                             "userType = user;\tpPin = <hidden>;\tulPinLen = <hidden>;\t]\t");

    log.Clear();
    // This result is printed as a bare number, and the user type gives an empty entry that still
    // has its separator.
    Login(CKR_VK_FX2_STATUS_6706, CKU_VK_USER4);
    EXPECT_EQ(OnlyLine(log), "C_Login(Quarn)\t\t[0x80000011]\t(# ms)\tIn: [ hSession = 0x00010001;\t;\t"
                             "pPin = <hidden>;\tulPinLen = <hidden>;\t]\t");
}

TEST(CallTrace, OutputsShowWhatTheCallLeft)
{
    const LogCapture log(LogLevel::Arguments);
    CK_SESSION_HANDLE session = 0;
    const auto open = [&] {
        // The entry holds a pointer that is read after the call, so the line shows 31 = 0x1f and
        // not the 0 from before.
        session = 31;
        return CKR_OK;
    };
    Traced("C_OpenSession", {Quarn, 7}, open, {}, {FormatULongPtr("phSession", &session)});
    EXPECT_EQ(OnlyLine(log), "C_OpenSession\t\t[CKR_OK 0x00000000]\t(# ms)\tOut: [ phSession = 0x0000001f;\t]");
}

TEST(CallTrace, NothingIsFormattedOrLookedUpThatTheLevelDoesNotShow)
{
    static std::string work;
    const auto find = [](CK_ULONG) { return work += "name "; };
    const TraceEntry entry([](const TraceEntry&, CK_RV) { return work += "entry "; }, "", nullptr);
    const auto call = [] {
        work += "call ";
        return CKR_OK;
    };

    // The work string records the order of steps. The flag asks for the name to be looked up
    // before the call, for calls after which the handle may no longer be known. With the log off
    // it has no effect, and entries are formatted at the Arguments level, after the call.
    const std::tuple<LogLevel, bool, const char*> cases[] = {
        {LogLevel::Off, false, "call "},
        {LogLevel::Off, true, "call "},
        {LogLevel::Calls, false, "call name "},
        {LogLevel::Calls, true, "name call "},
        {LogLevel::Arguments, false, "call name entry "},
    };
    for (const auto& [level, beforeCall, expected] : cases) {
        const LogCapture log(level);
        work.clear();
        Traced("C_CloseSession", {find, 1, beforeCall}, call, {entry});
        EXPECT_EQ(work, expected);
        EXPECT_EQ(log.Contains("C_CloseSession("), level != LogLevel::Off);
    }
}

TEST(CallTrace, NoExceptionGetsOutOrChangesTheResult)
{
    LogCapture log(LogLevel::Arguments);
    const auto find = [](CK_ULONG) -> std::string { throw std::bad_alloc(); };
    const TraceEntry entry([](const TraceEntry&, CK_RV) -> std::string { throw std::bad_alloc(); }, "", nullptr);
    // A failed lookup or entry just leaves its part out of the line. When the call itself throws,
    // as below, the result becomes CKR_GENERAL_ERROR and the line ends without arguments.
    EXPECT_RV(CKR_OK, Traced("C_Logout", {find, 1}, [] { return CKR_OK; }, {entry}));
    EXPECT_EQ(OnlyLine(log), "C_Logout\t\t[CKR_OK 0x00000000]\t(# ms)\t");

    log.Clear();
    EXPECT_RV(CKR_GENERAL_ERROR, Traced("C_Logout", {}, []() -> CK_RV { throw std::bad_alloc(); }, {"hSession"}));
    EXPECT_EQ(OnlyLine(log), "C_Logout\t\t[CKR_GENERAL_ERROR 0x00000005]\t(# ms)\t");
}

TEST(CallTraceDeathTest, SettingsAreReadOnceWhenTheFirstCallEnds)
{
    const auto twoCalls = [] {
        const auto call = [] {
            Log("%s: inside\n");
            return CKR_OK;
        };
        SetVariable("VKPKCS11_LOG", "4:stderr");
        Traced("First", {}, call, {"argument"});
        SetVariable("VKPKCS11_LOG", "0");
        Traced("Second", {}, call, {});
        std::exit(0);
    };
    // The settings are unread while the first call runs, so its "inside" must not come ahead of
    // its trace line. The "inside" expected after that line comes from the second call, which is
    // still logged although the variable is 0 by then.
    const auto firstLine = [](const std::string& text) { return text.substr(0, text.find('\n')); };

    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a process that has made no call yet
    EXPECT_EXIT(twoCalls(), ExitedWithCode(0),
                AllOf(ResultOf(firstLine, AllOf(HasSubstr("\tFirst\t"), HasSubstr("argument = <hidden>"))),
                      HasSubstr("inside"), HasSubstr("\tSecond\t")));
}

} // namespace
} // namespace vk::test
