/*
 * Follows the log from its settings string to the lines it writes. A test sets the log up through
 * LogCapture or Outcome, writes with Log or LogHexDump, and reads back the file or the captured
 * standard streams. Settings and environment variables belong to the whole process, so the helpers
 * are scoped objects, and the order in which they are made and destroyed matters.
 */
#include "Platform/Platform.h"
#include "Support/Expect.h"
#include "Support/LogCapture.h"
#include "Trace/Printf.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace vk::test {
namespace {

using namespace testing;

// Reads the settings from a value of VKPKCS11_LOG, and keeps what that and one message put on the standard streams.
struct Outcome
{
    // The variable must be set before the settings are read, and both streams captured before
    // that, because reading a bad setting may already print a report. The variable's scope ends
    // with this constructor.
    explicit Outcome(const std::optional<std::string>& setting)
    {
        const ScopedVariable variable("VKPKCS11_LOG", setting);
        internal::CaptureStdout();
        internal::CaptureStderr();
        ReadLogSettings();
        Log("%s: hello\n");
        level = GetLogLevel();
        // Fetching the text also ends the capture, so both streams are fetched even where a test
        // looks at one.
        out = internal::GetCapturedStdout();
        error = internal::GetCapturedStderr();
    }
    // Reads the settings again once the variable is out of scope, so that the tested value does
    // not stay in force for what runs next.
    ~Outcome() { ReadLogSettings(); }

    LogLevel level;
    std::string out;
    std::string error;
};

std::string UtcNow(const char* format)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char text[32];
    // Builds the string from the buffer and the length that strftime returns. A result that does
    // not fit gives length 0 and so an empty string.
    return {text, std::strftime(text, sizeof text, format, std::gmtime(&now))};
}

TEST(LogSettings, UnusableValuesLeaveTheLogOffSilently)
{
    // A level outside 1 to 4, a missing digit, and a separator with no path after it are all
    // refused. A digit alone is different: "3" is valid and selects the default file, as a later
    // test shows.
    for (const char* setting : {"", "0:stderr", "5:stderr", "x", "2x", "3:"}) {
        const Outcome outcome(setting);
        EXPECT_EQ(outcome.level, LogLevel::Off) << setting;
        EXPECT_EQ(outcome.out + outcome.error, "") << setting;
    }
    EXPECT_EQ(Outcome(std::nullopt).level, LogLevel::Off);
}

TEST(LogSettings, StreamsAreChosenByName)
{
    const Outcome out("4:stdout");
    EXPECT_THAT(out.out, EndsWith(": hello\n"));
    EXPECT_EQ(out.error, "");

    const Outcome error("3:stderr");
    EXPECT_THAT(error.error, EndsWith(": hello\n"));
    EXPECT_EQ(error.out, "");

    // Any other spelling is a path after its separator.
    const Outcome file("3:STDOUT");
    EXPECT_EQ(file.level, LogLevel::Messages);
    EXPECT_EQ(file.out + file.error, "");
    std::ifstream written("STDOUT");
    EXPECT_THAT(std::string(std::istreambuf_iterator(written), {}), HasSubstr(": hello"));
    // Windows does not delete a file that this stream still holds open.
    written.close();
    std::filesystem::remove("STDOUT");
}

TEST(LogSettings, UnusablePathIsReportedAndTurnsTheLogOff)
{
    const std::string cannotOpen = "vkpkcs11: cannot open log file. Log level is set to 0\n";
    // The last two cases stand on either side of the length limit: 1022 characters pass the check
    // and fail only on opening, 1023 are refused before that with a message of their own.
    const std::pair<std::string, std::string> cases[] = {
        {"no/such/folder/log", cannotOpen},
        {std::string(300, 'a'), cannotOpen},
        {std::string(1022, 'a'), cannotOpen},
        {std::string(1023, 'a'), "vkpkcs11: log file name too long << 1023\n"},
    };
    for (const auto& [path, message] : cases) {
        const Outcome outcome("3:" + path);
        EXPECT_EQ(outcome.level, LogLevel::Off);
        EXPECT_EQ(outcome.error, message);
    }
}

TEST(LogSettings, AnyCharacterSeparatesThePathAndTheFileIsAppendedTo)
{
    const LogCapture log;
    Log("first\n");
    // The temporary Outcome writes its "hello" to the file that LogCapture already uses. "first"
    // must still stand before it, which truncating on open would destroy.
    EXPECT_EQ(Outcome("3=" + log.Path()).level, LogLevel::Messages);
    EXPECT_THAT(log.Lines(), ElementsAre("first", EndsWith(": hello")));
}

TEST(LogSettings, DefaultIsTheDaysFileInTheTemporaryDirectory)
{
    const LogCapture log;
    const std::string folder = log.Path() + ".folder";
    std::filesystem::create_directory(folder);
    const ScopedVariable onLinux("TMPDIR", folder);
    const ScopedVariable onWindows("TMP", folder);

    // The name is worked out before and after the call, so a run that crosses midnight UTC passes
    // with either day.
    const std::string before = UtcNow("vkPKCS11_%Y%m%d");
    EXPECT_EQ(Outcome("3").level, LogLevel::Messages);
    std::vector<std::string> names;
    for (const auto& file : std::filesystem::directory_iterator(folder))
        names.push_back(file.path().filename().string());
    EXPECT_THAT(names, Contains(AnyOf(before, UtcNow("vkPKCS11_%Y%m%d"))));
    std::filesystem::remove_all(folder);
}

TEST(Log, LineHasTimeProcessThreadAndPosition)
{
    const LogCapture log(LogLevel::Messages);
    const std::string before = UtcNow("%H:%M:");
    // The leading %s takes the source position, cut down to the file name. The last argument holds
    // a %s of its own, which must come out as plain text and not be read as a format.
    Log({"%s: SW=%.04X in %s\n", {"src/Applets/Applet.cpp", 42}}, 0x6A8, "100%s");

    const std::string text = log.Text();
    // Guards the fixed positions below: 0 to 5 hold hours and minutes, 6 and 7 the seconds, 8 the
    // point, 9 to 11 the fraction, and 12 the tab.
    ASSERT_GT(text.size(), 12U);
    EXPECT_THAT(text.substr(0, 6), AnyOf(before, UtcNow("%H:%M:")));
    EXPECT_EQ(text.find_first_not_of("0123456789", 6), 8U);
    EXPECT_EQ(text[8], '.');
    EXPECT_EQ(text.substr(12), '\t' + std::to_string(platform::ProcessId()) + ':' +
                                   std::to_string(platform::ThreadId()) + "\tApplet.cpp(42): SW=06A8 in 100%s\n");
}

TEST(Log, LevelsAddMessagesThenDumps)
{
    for (const auto& [level, lines] :
         {std::pair{LogLevel::Arguments, 0}, {LogLevel::Messages, 1}, {LogLevel::Dumps, 2}}) {
        const LogCapture log(level);
        Log("%s: message\n");
        LogHexDump("C-APDU", "00"_hex);
        EXPECT_THAT(log.Lines(), SizeIs(lines));
    }
}

TEST(Log, NumbersPrintAsTheCLibraryPrintsThem)
{
    for (const char* format : {"%d", "%u", "%x", "%X", "%03u", "%08x", "%08d", "%6d", "%-6d|", "%.04X", "%02.2X",
                               "%08.8X", "%08.3d", "%d%%"}) {
        // INT32_MIN has no positive counterpart in 32 bits, so it catches a conversion that simply
        // negates. -1 shows that unsigned formats print the bit pattern, 4294967295 for %u.
        for (const int number : {0, 7, 0xABCD, -1, INT32_MIN}) {
            char expected[32];
            std::snprintf(expected, sizeof expected, format, number);
            EXPECT_EQ(Printed(format, number), expected) << format;
        }
    }
}

TEST(Log, FormatsAreTheSameOnEveryPlatformAndSurviveWrongArguments)
{
    // The long formats must give 32-bit results, -1 and 4294967295, even where long has 64 bits.
    EXPECT_EQ(Printed("%ld %lu %-ld %zu", CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION, 5, size_t{6}),
              "-1 4294967295 5 6");
    EXPECT_EQ(Printed("%p %s", reinterpret_cast<const void*>(0xAB0), "0A FF"_hex), "0000000000000AB0 0AFF");
    // Arguments are used in order and print by their own type, so %s shows 5 and %d shows "text".
    // After that none are left, and the remaining specifiers, %n among them, stay in the text as
    // written.
    EXPECT_EQ(Printed("%s %d %n %s %", 5, "text"), "5 text %n %s %");
}

TEST(Log, DumpsShowLengthAndBytes)
{
    const LogCapture log;
    LogHexDump("C-APDU", "00 A4 04 00 00"_hex);
    LogHexDump("R-APDU", {});
    LogHexDump("R-APDU", Bytes(1234, 0xEE));
    // The head "R-APDU (len: 1234): " takes 20 characters and each byte three, two digits and a
    // blank. The length is padded to three digits but may grow beyond them.
    EXPECT_THAT(log.Lines(), ElementsAre("C-APDU (len: 005): 00 A4 04 00 00 ", "R-APDU (len: 000): ",
                                         AllOf(StartsWith("R-APDU (len: 1234): EE "), SizeIs(20 + 3 * 1234))));
}

TEST(Log, OverlongTextsAreCutAndStillEndTheirLines)
{
    const LogCapture log;
    LogHexDump("R-APDU", Bytes(70000));
    Log("%s: %s\n", std::string(70000, 'a'));
    Log("next\n");
    // Uncut, the dump would need 210000 characters for its bytes alone. "next" on a line of its
    // own proves that the cut lines kept their line breaks.
    EXPECT_THAT(log.Lines(), ElementsAre(SizeIs(24999), SizeIs(65534), "next"));
}

TEST(Log, DeletedFileIsMadeAgain)
{
    const LogCapture log;
    Log("lost\n");
    ASSERT_TRUE(std::filesystem::remove(log.Path()));
    Log("kept\n");
    EXPECT_THAT(log.Lines(), ElementsAre("kept"));
}

TEST(LogDeathTest, StaticObjectsCanLogFromTheirDestructors)
{
    const auto logAtExit = [] {
        // Registered first, so it runs after the destructor of anything that the log builds later.
        std::atexit([] { Log("%s: last words\n"); });
        SetVariable("VKPKCS11_LOG", "3:stderr");
        ReadLogSettings();
        Log("%s: running\n");
        std::exit(0);
    };
    // This style runs the test program afresh for the child, so static objects are first built
    // after the atexit call above. A plain fork would inherit those that earlier tests had built.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(logAtExit(), ExitedWithCode(0), HasSubstr("last words"));
}

TEST(LogThreads, SecretScopesNestAndHideOnlyTheirOwnThread)
{
    const LogCapture log;
    const ByteView pin = "31 32"_hex;
    {
        const LogSecretScope outer;
        {
            const LogSecretScope inner;
            // A scope made with false must not lift the hiding of the scopes around it.
            const LogSecretScope notSecret(false);
            LogHexDump("inner", pin);
        }
        // The inner scope has ended, but the outer one must still hide. A plain flag cleared by
        // the inner destructor would fail here.
        LogHexDump("outer", pin);
        Log("message %s\n", pin);
        // Joined at once, so this line has a fixed place in the expected order and is written
        // while the outer scope still holds.
        std::thread([&] { LogHexDump("other", pin); }).join();
    }
    const LogSecretScope notSecret(false);
    LogHexDump("after", pin);

    EXPECT_THAT(log.Lines(), ElementsAre("inner (len: 002): <hidden>", "outer (len: 002): <hidden>", "message <hidden>",
                                         "other (len: 002): 31 32 ", "after (len: 002): 31 32 "));
}

TEST(LogThreads, LinesStayWhole)
{
    const LogCapture log;
    std::multiset<std::string> expected;
    {
        // The threads join when this vector is destroyed at the end of the block, so all 80 lines
        // are written before the file is read.
        std::vector<std::jthread> threads;
        for (const char letter : {'a', 'b', 'c', 'd'}) {
            const std::string text(6000, letter);
            for (int i = 0; i < 20; ++i)
                expected.insert("line " + text);
            // The text is captured by copy because the loop's own string is gone before the thread
            // has finished.
            threads.emplace_back([text] {
                for (int i = 0; i < 20; ++i)
                    Log("line %s\n", text);
            });
        }
    }
    const std::vector<std::string> lines = log.Lines();
    // Lines of different threads may come in any order, so only the contents and their number are
    // compared.
    EXPECT_TRUE(std::multiset(lines.begin(), lines.end()) == expected);
}

} // namespace
} // namespace vk::test
