// Holds threads until all of them have come, so that what they do next overlaps.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vk::test {

// Not std::latch, std::barrier or a semaphore: the C++ runtime of the Windows build can leave one of their waiters
// asleep for ever.
class StartingLine
{
public:
    explicit StartingLine(size_t threads) : m_Threads(threads) {}

    void ArriveAndWait()
    {
        std::unique_lock lock(m_Mutex);
        if (++m_Arrived == m_Threads)
            m_AllThere.notify_all();
        m_AllThere.wait(lock, [this] { return m_Arrived == m_Threads; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_AllThere;
    const size_t m_Threads;
    size_t m_Arrived = 0;
};

} // namespace vk::test
