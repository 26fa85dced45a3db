#include "Trace/Log.h"

#include "Platform/Platform.h"
#include "Trace/Printf.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vk {

constinit std::atomic<LogLevel> detail::g_LogLevel = LogLevel::Off;

namespace {

constexpr size_t kMaxPathLength = 1022;
constexpr size_t kMaxMessageLength = 65535;
constexpr size_t kMaxDumpLength = 25000;
constexpr std::string_view kHidden = "<hidden>";

// Has no destructor, because other static objects log from theirs.
struct Destination
{
    FILE* stream = nullptr;                      // null for a file
    std::array<char, kMaxPathLength + 1> path{}; // empty for the day's file in the temporary directory
};

constinit Destination g_Destination; // under platform::LogLock
constinit thread_local unsigned g_SecretDepth = 0;

// The log reports no failure: a line for which there is no memory is dropped.
template <class Function>
void Quietly(Function function) noexcept
{
    try {
        function();
    } catch (...) {
    }
}

std::string FormatLogTime()
{
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const hh_mm_ss time(now - floor<days>(now));
    return Printed("%02u:%02u:%02u.%03u", time.hours().count(), time.minutes().count(), time.seconds().count(),
                   time.subseconds().count());
}

std::string GetLogFileName()
{
    using namespace std::chrono;
    const year_month_day today(floor<days>(system_clock::now()));
    return Printed("vkPKCS11_%04u%02u%02u", static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                   static_cast<unsigned>(today.day()));
}

bool AppendToLogFile(std::string_view text)
{
    if (g_Destination.path.front() != '\0')
        return platform::AppendToFile(platform::Folder::Current, g_Destination.path.data(), text);
    return platform::AppendToFile(platform::Folder::Temporary, GetLogFileName().c_str(), text);
}

void WriteToStream(FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void LogOutput(const std::string& line)
{
    if (g_Destination.stream)
        WriteToStream(g_Destination.stream, line);
    else if (!AppendToLogFile(line))
        return;
    platform::WriteDebugOutput(line);
}

// `rest` follows the level: nothing, the name of a stream, or any separator and a path.
bool ChooseDestination(std::string_view rest)
{
    g_Destination = {};
    if (rest == ":stdout" || rest == ":stderr") {
        g_Destination.stream = rest == ":stdout" ? stdout : stderr;
        return true;
    }

    if (!rest.empty()) {
        const std::string_view path = rest.substr(1);
        if (path.empty())
            return false;
        if (path.size() > kMaxPathLength) {
            WriteToStream(stderr, Printed("vkpkcs11: log file name too long << %u\n", path.size()));
            return false;
        }
        std::ranges::copy(path, g_Destination.path.begin());
    }

    if (!AppendToLogFile({})) {
        WriteToStream(stderr, "vkpkcs11: cannot open log file. Log level is set to 0\n");
        return false;
    }
    return true;
}

// A text that is cut still ends its line.
std::string CutTo(size_t length, std::string text)
{
    if (text.size() > length) {
        text.resize(length);
        text.back() = '\n';
    }
    return text;
}

} // namespace

void ReadLogSettings() noexcept
{
    Quietly([] {
        const platform::LogLock lock;
        detail::g_LogLevel = LogLevel::Off;

        const Bytes value = platform::ReadEnvironment("VKPKCS11_LOG").value_or(Bytes());
        const std::string_view text = AsText(value);
        if (!text.empty() && text.front() >= '1' && text.front() <= '4' && ChooseDestination(text.substr(1)))
            detail::g_LogLevel = static_cast<LogLevel>(text.front() - '0');
    });
}

void LogWriteLine(LogLevel level, std::string_view text) noexcept
{
    Quietly([&] {
        const platform::LogLock lock;
        if (GetLogLevel() >= level)
            LogOutput(Printed("%s\t%u:%u\t%s", FormatLogTime(), platform::ProcessId(), platform::ThreadId(), text));
    });
}

void LogMessage(const LogFormat& format, std::initializer_list<LogArgument> arguments) noexcept
{
    Quietly([&] {
        const std::string position = Printed("%s(%d)", format.position.FileName(), format.position.line);
        std::vector<LogArgument> values;
        if (std::string_view(format.text).starts_with("%s"))
            values.emplace_back(position);
        for (const LogArgument& argument : arguments) {
            const bool secret = g_SecretDepth > 0 && std::holds_alternative<ByteView>(argument.value);
            values.push_back(secret ? LogArgument(kHidden) : argument);
        }
        LogWriteLine(LogLevel::Messages, CutTo(kMaxMessageLength, Printf(format.text, values)));
    });
}

void LogHexDump(std::string_view label, ByteView bytes) noexcept
{
    if (GetLogLevel() < LogLevel::Dumps)
        return;

    Quietly([&] {
        std::string text = Printed("%s (len: %03u): ", label, bytes.size());
        if (g_SecretDepth > 0) {
            text += kHidden;
        } else {
            for (const uint8_t byte : bytes.first(std::min(bytes.size(), kMaxDumpLength)))
                text += Printed("%02X ", byte);
        }
        LogWriteLine(LogLevel::Dumps, CutTo(kMaxDumpLength, text + '\n'));
    });
}

LogSecretScope::LogSecretScope(bool secret) noexcept : m_Secret(secret)
{
    if (m_Secret)
        ++g_SecretDepth;
}

LogSecretScope::~LogSecretScope()
{
    if (m_Secret)
        --g_SecretDepth;
}

} // namespace vk
