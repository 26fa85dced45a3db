/*
 * Runs the library from several threads at once, to check its watcher, its blocking wait for slot
 * events and its shutdown. Background callers wait or work while the main thread changes cards,
 * makes service calls fail or finalizes, and then their results are collected. Hooks and call
 * counts of the simulated service hold a thread at a chosen point, so that a race can be played
 * out on purpose. Several tests prove their point simply by ending: a lost wake-up would leave
 * them hanging.
 */
#include "Readers/ConnectedCard.h"
#include "Support/ModuleTest.h"

#include <future>
#include <thread>

namespace vk::test {
namespace {

using WatcherThreads = ModuleTest;

// The explicit launch policy gives the function a thread of its own at once. The destructor of the
// returned future waits for that thread, so dropping a future also joins its caller.
template <class Function>
auto InBackground(Function function)
{
    return std::async(std::launch::async, function);
}

TEST_F(WatcherThreads, EachWaiterGetsOneOfTheEventsOfAnUpdate)
{
    Initialize();
    auto first = InBackground(WaitForSlotEvent);
    auto second = InBackground(WaitForSlotEvent);
    // Both cards arrive in a single update, which must wake both waiters, each with a different
    // slot. Which one gets which is left open.
    service::Atomically([] {
        service::Insert(kReader, MakeTestCard());
        service::Insert(kSecondReader, MakeTestCard());
    });
    EXPECT_THAT((Slots{first.get(), second.get()}), testing::UnorderedElementsAre(0, 1));
}

TEST_F(WatcherThreads, FinalizeReleasesEveryWaiter)
{
    for (int round = 0; round < 50; ++round) {
        Initialize();
        std::vector<std::future<CK_RV>> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(InBackground([] { return RvOf(WaitForSlotEvent); }));
        // In odd rounds the waiters get time to settle in their wait. In even rounds Finalize
        // races with their start, and a waiter may call before or after it; the error is the same.
        if (round % 2 != 0)
            Settle();
        Finalize();
        for (auto& waiter : waiters)
            EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, waiter.get());
    }
}

TEST_F(WatcherThreads, FinalizeReturnsWhenItsCancelComesJustBeforeTheWait)
{
    std::promise<void> atTheWait;
    // Holds the watcher just before its wait until Cancel has been called, so the cancel finds
    // nothing to interrupt. The hook replaces itself first, because setting the promise a second
    // time would throw.
    service::Before(Call::GetStatusChange, [&] {
        service::Before(Call::GetStatusChange, {});
        atTheWait.set_value();
        while (service::CallCount(Call::Cancel) == 0)
            std::this_thread::yield();
    });
    service::Fail(Call::Cancel, SCARD_E_INVALID_HANDLE);
    Initialize();
    atTheWait.get_future().wait();
    Finalize();
    EXPECT_EQ(service::OpenContexts(), 0U);
}

TEST_F(WatcherThreads, TokensGoOnWorkingAfterTheWatcherHasGivenUp)
{
    InsertTestToken();
    Initialize();
    Settle();
    const size_t calls = service::CallCount(Call::GetStatusChange);
    service::Fail(Call::GetStatusChange, SCARD_F_INTERNAL_ERROR, service::kAlways);
    // Waits until the watcher has met the lasting error 32 more times. The loop ends only if the
    // watcher tries at least that often.
    while (service::CallCount(Call::GetStatusChange) < calls + 32)
        std::this_thread::yield();
    EXPECT_EQ(Token().Label(), "Test token");
    Finalize();
}

TEST_F(WatcherThreads, SlotsOfOneCardTakeTurnsAndLeaveTogether)
{
    Insert("store").Add<TestToken>();
    Initialize();
    ASSERT_THAT(GetSlots(), testing::ElementsAre(0, 1));

    std::atomic<int> rounds = 0;
    std::vector<std::future<CK_RV>> callers;
    for (CK_SLOT_ID i = 0; i < 4; ++i) {
        // The slot is captured by value because the loop variable changes: callers 0 and 2 use
        // slot 0, callers 1 and 3 use slot 1.
        callers.push_back(InBackground([&, slot = i % 2] {
            return RvOf([&] {
                // The loop has no condition and is left only by an error, so a finished caller is
                // one that met a failure.
                for (const Session session(slot);; ++rounds) {
                    Token(slot).Info();
                    session.Find();
                }
            });
        }));
    }
    const auto hasStopped = [](const auto& caller) {
        return caller.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    };
    // The body is empty because each check of a caller waits up to a millisecond. The loop also
    // ends early if a caller fails, which the next line reports.
    while (rounds < 200 && std::ranges::none_of(callers, hasStopped)) {
    }
    EXPECT_TRUE(std::ranges::none_of(callers, hasStopped));

    Pull();
    // Destroying the futures waits for the callers, so the test goes on only once the pull has
    // ended each of their loops with an error.
    callers.clear();
    EXPECT_THAT(GetSlots(), testing::IsEmpty());
    EXPECT_EQ(service::OpenConnections(), 0U);
}

TEST_F(WatcherThreads, CallersMeetOnlyHonestErrorsWhileCardsComeAndGo)
{
    const std::string readers[] = {kReader, kSecondReader};
    Initialize();
    std::vector<std::jthread> callers;
    for (CK_SLOT_ID i = 0; i < 4; ++i) {
        callers.emplace_back([&, slot = i % 2](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                const CK_RV rv = RvOf([&] {
                    PollSlotEvent();
                    VK_TOKEN_PROPERTIES properties{};
                    VK_GetTokenProperties(readers[slot].c_str(), &properties);
                    CK_ULONG count = 0;
                    Check(C_GetSlotList(CK_TRUE, nullptr, &count));
                    Token(slot).SlotInfo();
                    EXPECT_EQ(Token(slot).Label(), "Test token");
                });
                // A card or reader may vanish between any two calls, so these errors are expected.
                // Others, such as a crash-like code or a closed session, would fail the test.
                EXPECT_THAT(rv, testing::AnyOf(CKR_OK, CKR_TOKEN_NOT_PRESENT, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED));
                std::this_thread::yield();
            }
        });
    }
    for (int round = 0; round < 30; ++round) {
        const std::string& reader = readers[round % 2];
        InsertTestToken(reader);
        // Rounds 0, 3, 6 and so on pull the card, and rounds 5, 10, 20 and 25 unplug the reader;
        // 15 divides by both and pulls. In the other rounds the card stays, to be replaced two
        // rounds later.
        if (round % 3 == 0)
            service::Pull(reader);
        else if (round % 5 == 0)
            service::Unplug(reader);
    }
    InsertTestToken(kReader);
    InsertTestToken(kSecondReader);
    // Each thread is asked to stop and joined here, so the final counts are taken with no caller
    // at work.
    callers.clear();

    EXPECT_THAT(GetSlots(), testing::ElementsAre(0, 1));
    EXPECT_EQ(service::OpenConnections(), 2U);
    EXPECT_EQ(service::OpenTransactions(), 0U);
}

} // namespace
} // namespace vk::test
