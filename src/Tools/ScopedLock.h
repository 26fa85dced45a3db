// Holds a lock for a scope, through the two functions of the lock that take it and give it back.
#pragma once

#include <memory>

namespace vk {

template <class Lock, void (Lock::*Take)(), void (Lock::*GiveBack)()>
class [[nodiscard]] ScopedLock
{
public:
    explicit ScopedLock(Lock& lock)
    {
        (lock.*Take)();
        m_Lock.reset(&lock);
    }

private:
    struct Release
    {
        void operator()(Lock* lock) const { (lock->*GiveBack)(); }
    };

    std::unique_ptr<Lock, Release> m_Lock;
};

} // namespace vk
