/*
 * Checks the locks, events, condition variable and Thread class by running them against each
 * other. Events fix the order of steps where a test depends on it, and plain variables guarded by
 * the lock under test show whether it excludes other threads. Several faults would show as a hang
 * rather than a failed expectation, because a Join or Wait would not return.
 */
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
    // Held until the test ends, so the second reader has to get in beside it, or Join blocks for
    // good.
    const RWLock::ReadGuard guard(lock);
    bool entered = false;
    Thread([&] {
        const RWLock::ReadGuard second(lock);
        entered = true;
    }).Join();
    EXPECT_TRUE(entered);
}

// The slot's table lock counts its readers on stripes; every other lock, on one counter. Both keep the same rules.
template <class Lock>
class ReaderWriterLockThreads : public testing::Test
{
};
using ReaderWriterLocks = testing::Types<RWLock, StripedRWLock>;
TYPED_TEST_SUITE(ReaderWriterLockThreads, ReaderWriterLocks);

TYPED_TEST(ReaderWriterLockThreads, WriterMayLockAgainAndStillKeepsOthersOut)
{
    TypeParam lock;
    Event started;
    int value = 0, seen = 0;

    lock.LockWrite();
    {
        // The write owner may take both kinds of guard. When they go, the outer write lock must
        // still be held, or the reader below could get in and see 0.
        const typename TypeParam::ReadGuard read(lock);
        const typename TypeParam::WriteGuard write(lock);
    }
    Thread reader([&] {
        started.Set();
        const typename TypeParam::ReadGuard read(lock);
        seen = value;
    });
    started.Wait();
    // Gives the reader a chance to reach the lock before value changes. With a correct lock the
    // result is 1 however the threads are scheduled.
    std::this_thread::yield();
    value = 1;
    lock.UnlockWrite();

    reader.Join();
    EXPECT_EQ(seen, 1);
}

// Readers on many threads, so that they fall on different stripes of a striped lock and also share some, against
// writers that come while readers are inside, and readers that come while a writer waits.
TYPED_TEST(ReaderWriterLockThreads, BusyReadersNeitherStarveWritersNorSeeHalfAWrite)
{
    constexpr int kReaders = 8, kWriters = 2, kRounds = 300;
    TypeParam lock;
    int first = 0, second = 0;
    std::atomic<int> torn = 0, readersInside = 0, writersInside = 0, overlaps = 0;

    const auto read = [&] {
        for (bool done = false; !done;) {
            const typename TypeParam::ReadGuard guard(lock);
            ++readersInside;
            overlaps += writersInside != 0;
            const int before = first;
            std::this_thread::yield();
            torn += before != second;
            // Readers go on until both writers have finished, at 2 * 300 = 600. If readers kept
            // the writers out, the test would therefore not end.
            done = before == kWriters * kRounds;
            --readersInside;
        }
    };
    const auto write = [&] {
        for (int round = 0; round < kRounds; ++round) {
            const typename TypeParam::WriteGuard guard(lock);
            overlaps += readersInside != 0 || writersInside++ != 0;
            // Between the two increments the counters differ, and yielding there widens the gap. A
            // reader let in during it would find first ahead of second and count a torn read.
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
    // Destroying a Thread waits for it, so the counters are final when they are checked below.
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
    // Setting an event that is already set adds nothing. If the second Set were remembered, the
    // partner's first Wait would return at once and answers could run ahead of round.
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
    // Joining a thread that has already been joined must do nothing.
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

    // This thread holds the mutex until WaitFor gives it up, so the notification cannot come
    // before the wait has begun.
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
    // Shared with the thread, because the test may return while the thread is still inside Set().
    // A reference is enough for go: the thread has finished with it before it sets finished.
    auto finished = std::make_shared<Event>();
    Event go;
    {
        Thread thread([&go, finished] {
            go.Wait();
            finished->Set();
        });
        // Without this the destructor would wait for a thread that itself waits for go, which is
        // set only after the block.
        thread.Abandon();
    }
    go.Set();
    finished->Wait();
}

} // namespace
} // namespace vk::test
