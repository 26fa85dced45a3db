#include "Tools/ConditionVariable.h"
#include "Tools/Event.h"
#include "Tools/RWLock.h"
#include "Tools/StripedRWLock.h"
#include "Tools/Thread.h"

#include <gmock/gmock.h>

#include <atomic>
#include <list>
#include <thread>

namespace vk::test {
namespace {

TEST(RWLockThreads, ReadersShare)
{
    RWLock lock;
    const RWLock::ReadGuard guard(lock);
    bool entered = false;
    Thread([&] {
        const RWLock::ReadGuard second(lock);
        entered = true;
    }).Join();
    EXPECT_TRUE(entered);
}

TEST(RWLockThreads, WriterMayLockAgainAndStillKeepsOthersOut)
{
    RWLock lock;
    Event started;
    int value = 0, seen = 0;

    lock.LockWrite();
    {
        const RWLock::ReadGuard read(lock);
        const RWLock::WriteGuard write(lock);
    }
    Thread reader([&] {
        started.Set();
        const RWLock::ReadGuard read(lock);
        seen = value;
    });
    started.Wait();
    std::this_thread::yield();
    value = 1;
    lock.UnlockWrite();

    reader.Join();
    EXPECT_EQ(seen, 1);
}

TEST(RWLockThreads, BusyReadersNeitherStarveWritersNorSeeHalfAWrite)
{
    constexpr int kWriters = 2, kRounds = 200;
    RWLock lock;
    int first = 0, second = 0;
    std::atomic<int> torn = 0;

    const auto read = [&] {
        for (bool done = false; !done;) {
            const RWLock::ReadGuard guard(lock);
            const int before = first;
            std::this_thread::yield();
            torn += before != second;
            done = before == kWriters * kRounds;
        }
    };
    const auto write = [&] {
        for (int round = 0; round < kRounds; ++round) {
            const RWLock::WriteGuard guard(lock);
            ++first;
            std::this_thread::yield();
            ++second;
        }
    };

    std::list<Thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(read);
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back(write);
    threads.clear();

    EXPECT_EQ(torn, 0);
    EXPECT_EQ(second, kWriters * kRounds);
}

TEST(StripedRWLockThreads, WriterMayLockAgainAndStillKeepsOthersOut)
{
    StripedRWLock lock;
    Event started;
    int value = 0, seen = 0;

    lock.LockWrite();
    {
        const StripedRWLock::ReadGuard read(lock);
        const StripedRWLock::WriteGuard write(lock);
    }
    Thread reader([&] {
        started.Set();
        const StripedRWLock::ReadGuard read(lock);
        seen = value;
    });
    started.Wait();
    std::this_thread::yield();
    value = 1;
    lock.UnlockWrite();

    reader.Join();
    EXPECT_EQ(seen, 1);
}

// Readers on many threads, so that they fall on different stripes and also share some, against writers that come
// while readers are inside, and readers that come while a writer waits.
TEST(StripedRWLockThreads, BusyReadersNeitherStarveWritersNorSeeHalfAWrite)
{
    constexpr int kReaders = 8, kWriters = 2, kRounds = 300;
    StripedRWLock lock;
    int first = 0, second = 0;
    std::atomic<int> torn = 0, readersInside = 0, writersInside = 0, overlaps = 0;

    const auto read = [&] {
        for (bool done = false; !done;) {
            const StripedRWLock::ReadGuard guard(lock);
            ++readersInside;
            overlaps += writersInside != 0;
            const int before = first;
            std::this_thread::yield();
            torn += before != second;
            done = before == kWriters * kRounds;
            --readersInside;
        }
    };
    const auto write = [&] {
        for (int round = 0; round < kRounds; ++round) {
            const StripedRWLock::WriteGuard guard(lock);
            overlaps += readersInside != 0 || writersInside++ != 0;
            ++first;
            std::this_thread::yield();
            ++second;
            --writersInside;
        }
    };

    std::list<Thread> threads;
    for (int i = 0; i < kReaders; ++i)
        threads.emplace_back(read);
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back(write);
    threads.clear();

    EXPECT_EQ(torn, 0);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(second, kWriters * kRounds);
}

TEST(EventThreads, OneSetReleasesOneWait)
{
    constexpr int kRounds = 200;
    Event asked, answered;
    int answers = 0;

    asked.Set();
    asked.Set();
    asked.Wait();

    Thread partner([&] {
        for (int round = 0; round < kRounds; ++round) {
            asked.Wait();
            ++answers;
            answered.Set();
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(answers, round);
        asked.Set();
        answered.Wait();
    }
    partner.Join();
    partner.Join();
    EXPECT_EQ(answers, kRounds);
}

TEST(MutexThreads, RecursiveOwnerLocksAgainWhileOthersWait)
{
    RecursiveMutex mutex;
    Event started;
    int value = 0, seen = 0;

    mutex.lock();
    mutex.lock();
    Thread other([&] {
        started.Set();
        const std::lock_guard guard(mutex);
        seen = value;
    });
    started.Wait();
    std::this_thread::yield();
    mutex.unlock();
    value = 1; // still held once
    mutex.unlock();

    other.Join();
    EXPECT_EQ(seen, 1);
}

TEST(ConditionThreads, WaitForEndsWhenNotifiedOrWhenTheTimeRunsOut)
{
    Mutex mutex;
    ConditionVariable changed;
    bool ready = false;

    std::unique_lock lock(mutex);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(changed.WaitFor(lock, std::chrono::milliseconds(30), [&] { return ready; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    Thread notifier([&] {
        const std::lock_guard guard(mutex);
        ready = true;
        changed.NotifyAll();
    });
    // Long enough never to run out, so that only the notification can end it.
    EXPECT_TRUE(changed.WaitFor(lock, std::chrono::hours(1), [&] { return ready; }));
    lock.unlock();
    notifier.Join();
}

// A module may not end its host: a thread still running when its owner goes is waited for.
TEST(JoinedThreads, AThreadLeftUnjoinedIsWaitedForWhenItGoes)
{
    Event started;
    std::atomic<bool> finished = false;
    {
        Thread thread([&] {
            started.Set();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished = true;
        });
        started.Wait();
    }
    EXPECT_TRUE(finished);
}

TEST(DetachedThreads, AnAbandonedThreadRunsToItsEnd)
{
    auto finished = std::make_shared<Event>();
    Event go;
    {
        Thread thread([&go, finished] {
            go.Wait();
            finished->Set();
        });
        thread.Abandon();
    }
    go.Set();
    finished->Wait();
}

} // namespace
} // namespace vk::test
