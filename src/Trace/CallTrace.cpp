#include "Trace/CallTrace.h"

#include "Trace/Log.h"
#include "Trace/Names.h"
#include "Trace/Printf.h"

namespace vk {
namespace {

std::atomic<bool> g_SettingsRead = false;

// The first call to end reads the log's settings, so that loading the module touches no file.
LogLevel LevelAtEndOfCall() noexcept
{
    [[maybe_unused]] static const bool settingsRead = (ReadLogSettings(), g_SettingsRead = true);
    return GetLogLevel();
}

// Once the settings are known, a log that shows no calls needs no clock either.
bool MayWriteLine() noexcept
{
    return !g_SettingsRead.load(std::memory_order_acquire) || GetLogLevel() >= LogLevel::Calls;
}

std::string FormatList(std::string_view opening, TraceEntries entries, std::string_view closing, CK_RV result)
{
    if (entries.size() == 0)
        return {};

    std::string text(opening);
    for (const TraceEntry& entry : entries)
        text += entry.Text(result) + ";\t";
    text += closing;
    return text;
}

std::string FormatResult(CK_RV result)
{
    const char* name = ReturnValueName(result);
    return name ? Printed("%s 0x%08x", name, result) : Printed("0x%08x", result);
}

} // namespace

CallTrace::CallTrace(const char* function, AppletLookup applet) noexcept : m_Function(function), m_Applet(applet)
{
    if (MayWriteLine())
        m_Start = std::chrono::steady_clock::now();
    if (m_Applet.beforeCall && GetLogLevel() >= LogLevel::Calls)
        FindAppletName();
}

CK_RV CallTrace::SetResult(CK_RV result, TraceEntries in, TraceEntries out) noexcept
{
    m_Result = result;
    const LogLevel level = LevelAtEndOfCall();
    if (level >= LogLevel::Calls && !m_Applet.beforeCall)
        FindAppletName();
    if (level >= LogLevel::Arguments) {
        try {
            m_Arguments = FormatList("In: [ ", in, "]\t", result) + FormatList("Out: [ ", out, "]", result);
        } catch (...) {
            // The line goes without its arguments.
        }
    }
    return result;
}

CallTrace::~CallTrace()
{
    using namespace std::chrono;

    const LogLevel level = LevelAtEndOfCall();
    if (level < LogLevel::Calls)
        return;

    try {
        std::string line = m_Function;
        if (!m_AppletName.empty())
            line += '(' + m_AppletName + ')';
        line += Printed("\t\t[%s]\t(%u ms)", FormatResult(m_Result),
                        duration_cast<milliseconds>(steady_clock::now() - m_Start).count());
        if (level >= LogLevel::Arguments)
            line += '\t' + m_Arguments;
        LogWriteLine(LogLevel::Calls, line + '\n');
    } catch (...) {
        // A line is not worth the caller's result.
    }
}

void CallTrace::FindAppletName() noexcept
{
    try {
        if (m_Applet.find)
            m_AppletName = m_Applet.find(m_Applet.sessionOrSlot);
    } catch (...) {
        // The line goes without the name.
    }
}

} // namespace vk
