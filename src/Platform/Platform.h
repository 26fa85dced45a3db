// What the log and the settings need of the operating system.
#pragma once

#include "Tools/Bytes.h"

#include <optional>
#include <string>

namespace vk::platform {

// The value of an environment variable. It comes as bytes because it may be a secret.
std::optional<Bytes> ReadEnvironment(const char* name);

uint32_t ProcessId() noexcept;
uint32_t ThreadId() noexcept;

enum class Folder
{
    Current,
    Temporary,
};

// Opens or creates a file, appends the text in one piece and closes it, so that processes can share the file.
[[nodiscard]] bool AppendToFile(Folder folder, const char* path, std::string_view text);

void WriteDebugOutput(const std::string& text) noexcept;

// Holds the log's one lock, which is never built or destroyed: it serves before and after every static object.
class LogLock
{
public:
    LogLock() noexcept;
    ~LogLock();
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
};

} // namespace vk::platform
