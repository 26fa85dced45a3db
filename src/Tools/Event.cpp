#include "Tools/Event.h"

namespace vk {

void Event::Set()
{
    // Notified under the lock: the waiter may destroy the event as soon as it wakes.
    const std::lock_guard lock(m_Mutex);
    m_Signalled = true;
    m_Changed.NotifyOne();
}

void Event::Wait()
{
    std::unique_lock lock(m_Mutex);
    m_Changed.Wait(lock, [this] { return m_Signalled; });
    m_Signalled = false;
}

} // namespace vk
