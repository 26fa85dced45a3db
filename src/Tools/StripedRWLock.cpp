#include "Tools/StripedRWLock.h"

namespace vk {

// A reader counts itself first and looks for a writer after; a writer announces itself first and counts the readers
// after. Both steps are sequentially consistent, so of a reader and a writer that come at once at least one sees the
// other: either the writer waits for the reader, or the reader steps back and queues behind the writer.

void StripedRWLock::LockRead()
{
    std::atomic<unsigned>& readers = OwnReaders();
    readers.fetch_add(1);
    if (!m_Writer.load()) [[likely]]
        return;

    LeaveRead();
    // Queue behind the writer, unless this thread is that writer. No other writer can begin while this is held.
    const std::lock_guard lock(m_WriterMutex);
    readers.fetch_add(1);
}

void StripedRWLock::UnlockRead()
{
    LeaveRead();
}

void StripedRWLock::LeaveRead()
{
    OwnReaders().fetch_sub(1);
    if (!m_Writer.load()) [[likely]]
        return;

    // Under the mutex that the writer checks and waits with, so that it cannot miss the news.
    const Mutex::Guard lock(m_CountMutex);
    m_NoReaders.NotifyOne();
}

bool StripedRWLock::NoReaders() const
{
    unsigned sum = 0;
    for (const Stripe& stripe : m_Stripes)
        sum += stripe.readers.load();
    return sum == 0;
}

void StripedRWLock::LockWrite()
{
    m_WriterMutex.lock();
    if (m_WriteDepth++ > 0)
        return;

    m_Writer.store(true);
    std::unique_lock lock(m_CountMutex);
    m_NoReaders.Wait(lock, [this] { return NoReaders(); });
}

void StripedRWLock::UnlockWrite()
{
    if (--m_WriteDepth == 0)
        m_Writer.store(false);
    m_WriterMutex.unlock();
}

} // namespace vk
