// Turns the module's log on for a scope and reads what it writes. Captures may follow each other or nest.
//
//     LogCapture log;
//     ...
//     EXPECT_THAT(log.Text(), HasSubstr("Error code 0x7 raised"));
#pragma once

#include "Support/ScopedVariable.h"
#include "Trace/Log.h"

#include <optional>
#include <vector>

namespace vk::test {

class LogCapture
{
public:
    explicit LogCapture(LogLevel level = LogLevel::Dumps);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // All that was written so far. Lines end in "\n" on every platform.
    std::string Text() const;
    bool Contains(std::string_view text) const;
    // Each line without its time, its process and thread identifiers and its end.
    std::vector<std::string> Lines() const;

    // Forgets what was written so far.
    void Clear();

    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
    std::optional<ScopedVariable> m_Variable;
};

} // namespace vk::test
