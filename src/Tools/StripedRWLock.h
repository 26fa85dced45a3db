// A reader/writer lock for what nearly every call reads and hardly any call changes. Its readers count themselves on
// stripes of their own, so that readers on different threads touch no common cache line; a writer pays for that by
// looking at every stripe. Like RWLock it prefers writers, its writer may lock it again, for writing or for reading,
// and a reader may do neither.
#pragma once

#include "Tools/ConditionVariable.h"
#include "Tools/ScopedLock.h"
#include "Tools/Stripes.h"

#include <array>
#include <atomic>

namespace vk {

class StripedRWLock
{
public:
    void LockRead();
    void UnlockRead();
    void LockWrite();
    void UnlockWrite();

    using ReadGuard = ScopedLock<StripedRWLock, &StripedRWLock::LockRead, &StripedRWLock::UnlockRead>;
    using WriteGuard = ScopedLock<StripedRWLock, &StripedRWLock::LockWrite, &StripedRWLock::UnlockWrite>;

private:
    static constexpr size_t kStripes = 64;

    struct alignas(kCacheLine) Stripe
    {
        // Readers that entered on this stripe, less those that left on it. A reader that leaves on another thread
        // than it came on leaves on another stripe, so only the sum of all stripes counts the readers.
        std::atomic<unsigned> readers = 0;
    };

    std::atomic<unsigned>& OwnReaders() { return m_Stripes[ThisThreadStripe<kStripes>()].readers; }
    bool NoReaders() const;
    void LeaveRead();

    std::array<Stripe, kStripes> m_Stripes;
    alignas(kCacheLine) std::atomic<bool> m_Writer = false; // while a writer holds the lock or waits for its readers
    RecursiveMutex m_WriterMutex;
    Mutex m_CountMutex;
    ConditionVariable m_NoReaders;
    unsigned m_WriteDepth = 0; // guarded by m_WriterMutex
};

} // namespace vk
