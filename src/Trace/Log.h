// The module log: call traces, the module's messages and APDU dumps, as VKPKCS11_LOG asks for them.
#pragma once

#include "Tools/Bytes.h"
#include "Trace/SourcePosition.h"

#include <atomic>
#include <concepts>
#include <string>
#include <string_view>
#include <variant>

namespace vk {

enum class LogLevel
{
    Off,
    Calls,
    Arguments,
    Messages,
    Dumps,
};

namespace detail {
extern std::atomic<LogLevel> g_LogLevel;
}

inline LogLevel GetLogLevel() noexcept
{
    return detail::g_LogLevel.load(std::memory_order_acquire);
}

// Takes level and destination from VKPKCS11_LOG. Until then the log is off.
void ReadLogSettings() noexcept;

// Writes the text behind the time and the process and thread identifiers, if the log is at `level` or above.
void LogWriteLine(LogLevel level, std::string_view text) noexcept;

// A printf format and the position of the call that gives it.
struct LogFormat
{
    constexpr LogFormat(const char* format, SourcePosition where = SourcePosition::Current())
        : text(format), position(where)
    {
    }

    const char* text;
    SourcePosition position;
};

template <class T>
concept LogNumber = std::integral<T> || std::is_enum_v<T>;

// A text that is made only when its line is written, so that a level that shows nothing pays nothing for it.
struct LogDeferredText
{
    std::string (*make)(uintptr_t value);
    uintptr_t value;

    operator std::string() const { return make(value); }
};

// One value for a format. Numbers have 32 bits whatever length modifier the format carries, so that a line reads the
// same on every platform; bytes print as hexadecimal text through %s.
struct LogArgument
{
    template <LogNumber Number>
    LogArgument(Number number) : value(static_cast<uint32_t>(number))
    {
    }
    LogArgument(const char* text) : value(std::string_view(text ? text : "(null)")) {}
    LogArgument(std::string_view text) : value(text) {}
    LogArgument(const std::string& text) : value(std::string_view(text)) {}
    LogArgument(const void* pointer) : value(pointer) {}
    LogArgument(ByteView bytes) : value(bytes) {}
    LogArgument(const Bytes& bytes) : value(ByteView(bytes)) {}
    LogArgument(LogDeferredText text) : value(text) {}

    std::variant<uint32_t, std::string_view, const void*, ByteView, LogDeferredText> value;
};

void LogMessage(const LogFormat& format, std::initializer_list<LogArgument> arguments) noexcept;

// Writes one module message. The format's leading "%s" is the caller's source position; the arguments fill the rest.
template <class... Arguments>
void Log(LogFormat format, const Arguments&... arguments) noexcept
{
    if (GetLogLevel() >= LogLevel::Messages) [[unlikely]]
        LogMessage(format, {LogArgument(arguments)...});
}

void LogHexDump(std::string_view label, ByteView bytes) noexcept;

// While one lives, the dumps and messages of its thread show "<hidden>" in place of their bytes.
class LogSecretScope
{
public:
    // With `secret` false the scope hides nothing: for contents that are only sometimes private.
    explicit LogSecretScope(bool secret = true) noexcept;
    ~LogSecretScope();
    LogSecretScope(const LogSecretScope&) = delete;
    LogSecretScope& operator=(const LogSecretScope&) = delete;

private:
    bool m_Secret;
};

} // namespace vk
