// The locks, condition and thread that the module's threading primitives stand on: those of the standard library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace vk::platform {

// An exclusive lock that its owner may not take again. It meets the standard's Lockable requirements.
class NativeLock
{
public:
    void lock() { m_Mutex.lock(); }
    void unlock() { m_Mutex.unlock(); }

private:
    friend class NativeCondition;
    std::mutex m_Mutex;
};

// An exclusive lock that its owner may take again, once for each release.
class NativeRecursiveLock
{
public:
    void lock() { m_Mutex.lock(); }
    void unlock() { m_Mutex.unlock(); }

private:
    std::recursive_mutex m_Mutex;
};

// Waits release the lock while they wait, and may end without a notification.
class NativeCondition
{
public:
    void Wait(NativeLock& lock)
    {
        std::unique_lock held(lock.m_Mutex, std::adopt_lock);
        m_Condition.wait(held);
        held.release();
    }

    // False when the time ran out.
    bool WaitFor(NativeLock& lock, std::chrono::milliseconds duration)
    {
        std::unique_lock held(lock.m_Mutex, std::adopt_lock);
        const std::cv_status status = m_Condition.wait_for(held, duration);
        held.release();
        return status == std::cv_status::no_timeout;
    }

    void NotifyOne() noexcept { m_Condition.notify_one(); }
    void NotifyAll() noexcept { m_Condition.notify_all(); }

private:
    std::condition_variable m_Condition;
};

class NativeThread
{
public:
    NativeThread() = default;
    ~NativeThread()
    {
        if (m_Thread.joinable())
            m_Thread.detach();
    }
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // False when no thread could be started. The function must let no exception out.
    [[nodiscard]] bool Start(std::function<void()> function)
    {
        try {
            m_Thread = std::thread(std::move(function));
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    bool IsJoinable() const noexcept { return m_Thread.joinable(); }
    void Join() { m_Thread.join(); }
    // Lets the thread run on by itself.
    void Detach() { m_Thread.detach(); }

private:
    std::thread m_Thread;
};

// Starts a thread that nobody joins, false when none could be started. The module is linked so that it stays in
// memory, so the thread may outlive the application's unload. The function must let no exception out.
[[nodiscard]] inline bool StartHoldingModule(std::function<void()> function)
{
    try {
        std::thread(std::move(function)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The same number for the life of the calling thread, and a different one for each thread alive beside it.
inline size_t CurrentThreadKey() noexcept
{
    return std::hash<std::thread::id>{}(std::this_thread::get_id());
}

} // namespace vk::platform
