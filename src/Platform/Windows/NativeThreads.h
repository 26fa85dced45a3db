// The locks, condition and thread that the module's threading primitives stand on, built on the Windows API. The C++
// runtime's own would start a threading library that keeps a TLS index and several handles in every load of the DLL.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace vk::platform {

// An exclusive lock that its owner may not take again. It meets the standard's Lockable requirements.
class NativeLock
{
public:
    NativeLock() = default;
    NativeLock(const NativeLock&) = delete;
    NativeLock& operator=(const NativeLock&) = delete;

    void lock() noexcept;
    void unlock() noexcept;

private:
    friend class NativeCondition;
    void* m_Lock = nullptr; // a slim reader/writer lock, which needs neither set-up nor release
};

// An exclusive lock that its owner may take again, once for each release.
class NativeRecursiveLock
{
public:
    NativeRecursiveLock() noexcept;
    ~NativeRecursiveLock();
    NativeRecursiveLock(const NativeRecursiveLock&) = delete;
    NativeRecursiveLock& operator=(const NativeRecursiveLock&) = delete;

    void lock() noexcept;
    void unlock() noexcept;

private:
    alignas(void*) unsigned char m_Section[40]; // a critical section
};

// Waits release the lock while they wait, and may end without a notification.
class NativeCondition
{
public:
    NativeCondition() = default;
    NativeCondition(const NativeCondition&) = delete;
    NativeCondition& operator=(const NativeCondition&) = delete;

    void Wait(NativeLock& lock) noexcept;
    // False when the time ran out.
    bool WaitFor(NativeLock& lock, std::chrono::milliseconds duration) noexcept;
    void NotifyOne() noexcept;
    void NotifyAll() noexcept;

private:
    void* m_Condition = nullptr;
};

class NativeThread
{
public:
    NativeThread() = default;
    ~NativeThread();
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // False when no thread could be started. The function must let no exception out.
    [[nodiscard]] bool Start(std::function<void()> function);
    bool IsJoinable() const noexcept { return m_Handle != nullptr; }
    void Join() noexcept;
    // Lets the thread run on by itself.
    void Detach() noexcept;

private:
    void* m_Handle = nullptr;
};

// Starts a thread that nobody joins, false when none could be started. It holds the module in memory until its very
// end, and lets go of it as it ends, so that it may outlive the application's unload. The function must let no
// exception out.
[[nodiscard]] bool StartHoldingModule(std::function<void()> function);

// The same number for the life of the calling thread, and a different one for each thread alive beside it.
size_t CurrentThreadKey() noexcept;

} // namespace vk::platform
