// A reader/writer lock that prefers writers. Its writer may lock it again, for writing or for reading; a reader may
// do neither, since a writer that began to wait in between would keep it out for ever.
#pragma once

#include "Tools/ConditionVariable.h"
#include "Tools/ScopedLock.h"

#include <atomic>

namespace vk {

class RWLock
{
public:
    void LockRead();
    void UnlockRead();
    void LockWrite();
    void UnlockWrite();

    using ReadGuard = ScopedLock<RWLock, &RWLock::LockRead, &RWLock::UnlockRead>;
    using WriteGuard = ScopedLock<RWLock, &RWLock::LockWrite, &RWLock::UnlockWrite>;

private:
    RecursiveMutex m_WriterMutex;
    Mutex m_CountMutex;
    ConditionVariable m_NoReaders;
    std::atomic<unsigned> m_State = 0; // all that a reader touches while there is no writer
    unsigned m_WriteDepth = 0;         // guarded by m_WriterMutex
};

} // namespace vk
