// An auto-reset event: one Set releases one Wait, and is kept for the next Wait when nobody is waiting.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vk {

class Event
{
public:
    void Set();
    void Wait();

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Signalled = false;
};

} // namespace vk
