// The module's exclusive lock. It is not recursive.
#pragma once

#include <mutex>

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

    void Lock() { m_Mutex.lock(); }
    void Unlock() { m_Mutex.unlock(); }

private:
    std::mutex m_Mutex;
};

} // namespace vk
