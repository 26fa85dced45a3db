#include "Platform/Platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vk::platform {
namespace {

pthread_mutex_t g_LogMutex = PTHREAD_MUTEX_INITIALIZER;

constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

// Anyone can plant a link, a pipe or a file of their own under a name in the temporary directory.
int OpenTemporaryFile(const char* name)
{
    const char* folder = secure_getenv("TMPDIR");
    const std::string path = std::string(folder && *folder ? folder : "/tmp") + '/' + name;
    const int file = open(path.c_str(), kAppend | O_NOFOLLOW | O_NONBLOCK, kOwnerOnly);
    if (file < 0)
        return -1;

    struct stat status = {};
    if (fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() && status.st_nlink == 1)
        return file;
    close(file);
    return -1;
}

bool WriteAll(int file, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = write(file, text.data(), text.size());
        if (written > 0)
            text.remove_prefix(static_cast<size_t>(written));
        else if (written == 0 || errno != EINTR)
            return false;
    }
    return true;
}

} // namespace

std::optional<Bytes> ReadEnvironment(const char* name)
{
    // The environment of a set-user-ID host is not to be trusted.
    const char* value = secure_getenv(name);
    if (!value)
        return std::nullopt;
    return ToBytes(AsBytes(value));
}

uint32_t ProcessId() noexcept
{
    return static_cast<uint32_t>(getpid());
}

uint32_t ThreadId() noexcept
{
    return static_cast<uint32_t>(gettid());
}

bool AppendToFile(Folder folder, const char* path, std::string_view text)
{
    const int file = folder == Folder::Temporary ? OpenTemporaryFile(path) : open(path, kAppend, kOwnerOnly);
    if (file < 0)
        return false;
    const bool written = WriteAll(file, text);
    close(file);
    return written;
}

void WriteDebugOutput(const std::string&) noexcept
{
    // Linux has no channel to a debugger.
}

LogLock::LogLock() noexcept
{
    pthread_mutex_lock(&g_LogMutex);
}

LogLock::~LogLock()
{
    pthread_mutex_unlock(&g_LogMutex);
}

} // namespace vk::platform
