#include "Platform/Platform.h"

#include <windows.h>

namespace vk::platform {
namespace {

// An exiting process kills its other threads first. If one of them held this kind of lock, Windows ends the process
// instead of letting the module's destructors wait for ever.
SRWLOCK g_LogLock = SRWLOCK_INIT;

// Calls a function that fills a buffer of MAX_PATH and returns the length. A failure gives the empty path.
template <class Fill>
std::wstring PathFrom(Fill fill)
{
    std::wstring path(MAX_PATH + 1, L'\0');
    const size_t length = fill(path.data(), MAX_PATH + 1);
    path.resize(length <= MAX_PATH ? length : 0);
    return path;
}

std::wstring FullPath(Folder folder, const char* name)
{
    std::wstring path = PathFrom([&](wchar_t* buffer, int size) {
        return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, lstrlenA(name), buffer, size);
    });
    if (path.empty())
        return {};

    if (folder == Folder::Temporary) {
        const std::wstring temporary = PathFrom([](wchar_t* buffer, DWORD size) { return GetTempPathW(size, buffer); });
        if (temporary.empty())
            return {};
        path.insert(0, temporary);
    }
    return PathFrom([&](wchar_t* buffer, DWORD size) { return GetFullPathNameW(path.c_str(), size, buffer, nullptr); });
}

std::string WithWindowsLineEnds(std::string_view text)
{
    std::string converted;
    for (const char character : text) {
        if (character == '\n')
            converted += '\r';
        converted += character;
    }
    return converted;
}

} // namespace

std::optional<Bytes> ReadEnvironment(const char* name)
{
    // A short buffer gives the size needed, terminator included. Another thread may change the value in between.
    for (DWORD size = GetEnvironmentVariableA(name, nullptr, 0); size != 0;) {
        Bytes value(size);
        size = GetEnvironmentVariableA(name, reinterpret_cast<char*>(value.data()), size);
        if (size < value.size()) {
            value.resize(size);
            return value;
        }
    }
    return std::nullopt;
}

uint32_t ProcessId() noexcept
{
    return GetCurrentProcessId();
}

uint32_t ThreadId() noexcept
{
    return GetCurrentThreadId();
}

bool AppendToFile(Folder folder, const char* path, std::string_view text)
{
    const std::wstring fullPath = FullPath(folder, path);
    if (fullPath.empty())
        return false;
    const std::string stored = WithWindowsLineEnds(text);

    const HANDLE file =
        CreateFileW(fullPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    if (!stored.empty())
        WriteFile(file, stored.data(), static_cast<DWORD>(stored.size()), &written, nullptr);
    CloseHandle(file);
    return written == stored.size();
}

void WriteDebugOutput(const std::string& text) noexcept
{
    OutputDebugStringA(text.c_str());
}

LogLock::LogLock() noexcept
{
    AcquireSRWLockExclusive(&g_LogLock);
}

LogLock::~LogLock()
{
    ReleaseSRWLockExclusive(&g_LogLock);
}

} // namespace vk::platform
