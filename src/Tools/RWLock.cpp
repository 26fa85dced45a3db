#include "Tools/RWLock.h"

namespace vk {
namespace {

// Set in m_State while a writer holds the lock or waits for its readers; the other bits count the readers.
constexpr unsigned kWriter = 1U << 31;

} // namespace

void RWLock::LockRead()
{
    for (unsigned state = m_State.load(std::memory_order_relaxed); !(state & kWriter);) {
        if (m_State.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
    }

    // Queue behind the writer, unless this thread is that writer.
    const std::lock_guard lock(m_WriterMutex);
    ++m_State;
}

void RWLock::UnlockRead()
{
    for (unsigned state = m_State.load(std::memory_order_relaxed); !(state & kWriter);) {
        if (m_State.compare_exchange_weak(state, state - 1, std::memory_order_release, std::memory_order_relaxed))
            return;
    }

    const std::lock_guard lock(m_CountMutex);
    if (--m_State == kWriter)
        m_NoReaders.NotifyOne();
}

void RWLock::LockWrite()
{
    m_WriterMutex.lock();
    if (m_WriteDepth++ > 0 || m_State.fetch_or(kWriter) == 0)
        return;

    std::unique_lock lock(m_CountMutex);
    m_NoReaders.Wait(lock, [this] { return m_State == kWriter; });
}

void RWLock::UnlockWrite()
{
    if (--m_WriteDepth == 0)
        m_State &= ~kWriter;
    m_WriterMutex.unlock();
}

} // namespace vk
