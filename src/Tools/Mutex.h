// The module's exclusive locks: Mutex is not recursive, RecursiveMutex lets its owner take it again.
#pragma once

#include "NativeThreads.h"

namespace vk {

class Mutex
{
public:
    class [[nodiscard]] Guard
    {
    public:
        explicit Guard(Mutex& mutex) : m_Mutex(mutex) { m_Mutex.Lock(); }
        ~Guard() { m_Mutex.Unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Mutex& m_Mutex;
    };

    void Lock() { m_Lock.lock(); }
    void Unlock() { m_Lock.unlock(); }

    // For std::unique_lock, which a ConditionVariable waits with.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    friend class ConditionVariable;
    platform::NativeLock m_Lock;
};

class RecursiveMutex
{
public:
    void lock() { m_Lock.lock(); }
    void unlock() { m_Lock.unlock(); }

private:
    platform::NativeRecursiveLock m_Lock;
};

} // namespace vk
