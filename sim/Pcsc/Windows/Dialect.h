// Where the simulated service follows WinSCard.
#pragma once

#include <windows.h>
#include <winscard.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace sim::pcsc {

constexpr LONG kBadHandle = ERROR_INVALID_HANDLE;
constexpr LONG kJustStopped = SCARD_E_SERVICE_STOPPED;
constexpr LONG kStillStopped = SCARD_E_SERVICE_STOPPED;
constexpr LONG kUnknownControlCode = ERROR_NOT_SUPPORTED;
constexpr DWORD kVanishedReader = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE;
constexpr DWORD kCardReady = SCARD_SPECIFIC;
constexpr DWORD kAtrAttribute = 0x00090303;

constexpr bool kOneCallPerContext = false;
constexpr bool kDeadContextLooksValid = false;
constexpr bool kEarlyCancelIsLost = false;
constexpr bool kPnpCarriesCount = true;
constexpr bool kWaitRefusesUnknownReader = false;

// Sets or clears the event of SCardAccessStartedEvent.
void AnnounceRunning(bool running);

// The service's state lives as long as the process. Locks and waits of the threading library would make a handle at
// their first contention and keep it, so a load of the library that happens to contend would seem to have left one.
// These need none.
class Mutex
{
public:
    void lock()
    {
        if (IsOwned()) {
            ++m_Depth;
            return;
        }
        AcquireSRWLockExclusive(&m_Lock);
        Own();
    }

    bool try_lock()
    {
        if (IsOwned()) {
            ++m_Depth;
            return true;
        }
        if (!TryAcquireSRWLockExclusive(&m_Lock))
            return false;
        Own();
        return true;
    }

    void unlock()
    {
        if (--m_Depth != 0)
            return;
        Disown();
        ReleaseSRWLockExclusive(&m_Lock);
    }

private:
    friend class Condition;

    bool IsOwned() const { return m_Owner.load(std::memory_order_relaxed) == GetCurrentThreadId(); }

    void Own()
    {
        m_Owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
        m_Depth = 1;
    }

    void Disown()
    {
        m_Owner.store(0, std::memory_order_relaxed);
        m_Depth = 0;
    }

    SRWLOCK m_Lock = SRWLOCK_INIT;
    // Set only under m_Lock; another thread reads it only to find that it is not its own.
    std::atomic<DWORD> m_Owner = 0;
    size_t m_Depth = 0;
};

// Waits as std::condition_variable_any does, on a Mutex held once.
class Condition
{
public:
    using Lock = std::unique_lock<Mutex>;

    void notify_all() { WakeAllConditionVariable(&m_Condition); }

    void wait(Lock& lock) { SleepOn(*lock.mutex(), INFINITE); }

    template <class Predicate>
    void wait(Lock& lock, Predicate done)
    {
        while (!done())
            wait(lock);
    }

    template <class Clock, class Duration, class Predicate>
    bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& deadline, Predicate done)
    {
        while (!done()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return done();
            SleepOn(*lock.mutex(),
                    static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), INFINITE - 1)));
        }
        return true;
    }

    template <class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& patience, Predicate done)
    {
        return wait_until(lock, std::chrono::steady_clock::now() + patience, std::move(done));
    }

private:
    void SleepOn(Mutex& mutex, DWORD milliseconds)
    {
        mutex.Disown();
        SleepConditionVariableSRW(&m_Condition, &mutex.m_Lock, milliseconds, 0);
        mutex.Own();
    }

    CONDITION_VARIABLE m_Condition = CONDITION_VARIABLE_INIT;
};

} // namespace sim::pcsc
