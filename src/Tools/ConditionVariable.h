// Lets threads wait, under a Mutex, until another thread has changed what the mutex guards.
#pragma once

#include "Tools/Mutex.h"

#include <chrono>
#include <mutex>

namespace vk {

class ConditionVariable
{
public:
    template <class Predicate>
    void Wait(std::unique_lock<Mutex>& lock, Predicate done)
    {
        while (!done())
            m_Condition.Wait(lock.mutex()->m_Lock);
    }

    // The predicate's last value: false when the time ran out first.
    template <class Predicate>
    bool WaitFor(std::unique_lock<Mutex>& lock, std::chrono::milliseconds duration, Predicate done)
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (!done()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero())
                return false;
            m_Condition.WaitFor(lock.mutex()->m_Lock, left);
        }
        return true;
    }

    void NotifyOne() noexcept { m_Condition.NotifyOne(); }
    void NotifyAll() noexcept { m_Condition.NotifyAll(); }

private:
    platform::NativeCondition m_Condition;
};

} // namespace vk
