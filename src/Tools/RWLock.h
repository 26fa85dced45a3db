// A reader/writer lock that prefers writers. Its writer may lock it again, for writing or for reading; a reader may
// do neither, since a writer that began to wait in between would keep it out for ever.
#pragma once

#include "Tools/ConditionVariable.h"

#include <atomic>
#include <memory>

namespace vk {

class RWLock
{
public:
    void LockRead();
    void UnlockRead();
    void LockWrite();
    void UnlockWrite();

private:
    template <void (RWLock::*Lock)(), void (RWLock::*Unlock)()>
    class [[nodiscard]] Guard
    {
    public:
        explicit Guard(RWLock& lock)
        {
            (lock.*Lock)();
            m_Lock.reset(&lock);
        }

    private:
        struct Release
        {
            void operator()(RWLock* lock) const { (lock->*Unlock)(); }
        };

        std::unique_ptr<RWLock, Release> m_Lock;
    };

public:
    using ReadGuard = Guard<&RWLock::LockRead, &RWLock::UnlockRead>;
    using WriteGuard = Guard<&RWLock::LockWrite, &RWLock::UnlockWrite>;

private:
    RecursiveMutex m_WriterMutex;
    Mutex m_CountMutex;
    ConditionVariable m_NoReaders;
    std::atomic<unsigned> m_State = 0; // all that a reader touches while there is no writer
    unsigned m_WriteDepth = 0;         // guarded by m_WriterMutex
};

} // namespace vk
