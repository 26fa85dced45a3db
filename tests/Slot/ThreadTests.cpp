/*
 * Lets four threads act on one slot at once and checks that logins, object handles, sessions and
 * operations come out as if the calls had been made one after another. Together starts the threads
 * at a common line and returns when they have ended, so whatever is checked after it is settled.
 * Two tests swap in a driver that stretches or aligns the critical moment, which needs a restart
 * and a new session before the threads begin. Where the outcome depends on timing, the tests
 * accept a set of results and then check what must hold in each case.
 */
#include "Support/ModuleTest.h"
#include "Support/StartingLine.h"
#include "Support/TestApplet.h"

#include <thread>

namespace vk::test {
namespace {

using SlotThreads = TestTokenTest;
using testing::AnyOf;

constexpr int kThreads = 4;

// Runs the function on several threads that start together, and gives each its number.
void Together(const std::function<void(int)>& function)
{
    // Declared before the threads on purpose: the vector is destroyed first and its jthreads join,
    // so the line and the caller's function outlive their last use.
    StartingLine start(kThreads);
    std::vector<std::jthread> threads;
    for (int number = 0; number < kThreads; ++number) {
        // The number is copied because the loop goes on changing it while the thread runs.
        // Failures are caught inside the thread, since an exception that left it would end the
        // process.
        threads.emplace_back([&, number] {
            start.ArriveAndWait();
            EXPECT_FAILS(CKR_OK, function(number));
        });
    }
}

TEST_F(SlotThreads, OnlyOneOfSimultaneousLoginsReachesTheCard)
{
    for (size_t round = 1; round <= 20; ++round) {
        std::atomic<int> accepted = 0;
        Together([&](int) {
            const CK_RV rv = RvOf([&] { session.Login(); });
            EXPECT_THAT(rv, AnyOf(CKR_OK, CKR_USER_ALREADY_LOGGED_IN));
            // Holds for the refused threads too: they may hear that somebody is logged in only
            // once that login is complete, not while the card is still deciding.
            EXPECT_EQ(session.State(), CKS_RW_USER_FUNCTIONS);
            accepted += rv == CKR_OK;
        });
        ASSERT_EQ(accepted, 1);
        // One more login for each round, so after round 7 the count is 7. The Logout below makes
        // room for the next round.
        ASSERT_EQ(token.Count("Login"), round);
        session.Logout();
    }
}

// Gives other threads their chance between the end of its transaction and the slot's entering the object.
class DawdlingApplet : public TestApplet
{
public:
    using TestApplet::TestApplet;

    ObjectPtr CreateObject(const AttributeList& attributes) override
    {
        ObjectPtr object = TestApplet::CreateObject(attributes);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return object;
    }
};

TEST_F(SlotThreads, ObjectCreatedDuringSearchesKeepsItsOneHandle)
{
    session.Close();
    token.UseDriver<DawdlingApplet>();
    Restart();
    session = Session();

    Together([](int number) {
        const Session own;
        for (int i = 0; i < 30; ++i) {
            // The label carries the thread's number, so each search can match only the object that
            // its own thread has just made.
            const Template object{{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_LABEL, std::to_string(number)}};
            // While the driver sleeps, another thread's search may come upon the new object first.
            // Create must then return the handle already given, or the search below would find a
            // different one.
            const CK_OBJECT_HANDLE handle = own.Create(object);
            own.Set(handle, {{CKA_VALUE, "value"}});
            ASSERT_EQ(own.Find(object), Handles{handle});
            own.Destroy(handle);
        }
    });
    // Four threads make 30 objects each, so 120 handles are used and the next is 121. An object
    // entered twice would have pushed it higher.
    EXPECT_EQ(session.Create({{CKA_CLASS, CKO_DATA}}), kThreads * 30u + 1);
}

TEST_F(SlotThreads, ClosingASessionSparesTheOneThatReusesItsHandle)
{
    // Without the fixture's session the threads' own sessions are the only ones, so a close may be
    // the last and end the login at any moment.
    session.Close();
    Together([](int) {
        for (int i = 0; i < 100; ++i) {
            const Session own;
            const CK_OBJECT_HANDLE object = own.Create({{CKA_CLASS, CKO_DATA}, {CKA_VALUE, "value"}});
            EXPECT_THAT(RvOf([&] { own.Login(); }), AnyOf(CKR_OK, CKR_USER_ALREADY_LOGGED_IN));
            // This thread's session is still open, so no close elsewhere can have been the last; a
            // late clean-up after an earlier close must not take this login or object.
            ASSERT_EQ(own.State(), CKS_RW_USER_FUNCTIONS);
            ASSERT_EQ(own.GetText(object, CKA_VALUE), "value");
        }
    });
    EXPECT_THAT(Session().Find(), testing::IsEmpty());
}

TEST_F(SlotThreads, SharedOperationLosesNoInput)
{
    const std::string part(1000, 'a');
    ASSERT_RV(CKR_OK, C_DigestInit(session, Mechanism(CKM_SHA256).Get()));
    // Each of the 4 threads adds 250 parts of 1000 bytes, a million in all. As the bytes are all
    // alike, the order of the parts does not matter, and only a lost or doubled part changes the
    // digest.
    Together([&](int) {
        for (int i = 0; i < 1000 / kThreads; ++i)
            Check(C_DigestUpdate(session, Ptr(part), Len(part)));
    });

    Bytes digest(32);
    CK_ULONG length = Len(digest);
    ASSERT_RV(CKR_OK, C_DigestFinal(session, digest.data(), &length));
    // FIPS 180-4, of a million times "a".
    EXPECT_EQ(digest, Hex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
}

// Holds the threads that start a digest until all of them are past the session's first look, so that each asks for an
// operation while none is stored.
class GatheringApplet : public TestApplet
{
public:
    using TestApplet::TestApplet;

    // Static because the test never holds the driver itself. While it is null, digests start
    // without waiting.
    static inline std::atomic<StartingLine*> gathering = nullptr;

    Offer<std::unique_ptr<IDigestOperation>> CreateDigestOperation(const CK_MECHANISM& mechanism) override
    {
        if (StartingLine* line = gathering.load())
            line->ArriveAndWait();
        return TestApplet::CreateDigestOperation(mechanism);
    }
};

TEST_F(SlotThreads, OnlyOneOfSimultaneousStartsInASessionRuns)
{
    session.Close();
    token.UseDriver<GatheringApplet>();
    Restart();
    session = Session();

    StartingLine line(kThreads);
    GatheringApplet::gathering = &line;
    std::atomic<int> started = 0;
    Together([&](int) {
        const CK_RV rv = C_DigestInit(session, Mechanism(CKM_SHA256).Get());
        // All four are given an operation by the driver, but the session can store one; the others
        // must be dropped with CKR_OPERATION_ACTIVE.
        EXPECT_THAT(rv, AnyOf(CKR_OK, CKR_OPERATION_ACTIVE));
        started += rv == CKR_OK;
    });
    // Cleared after the threads have joined, so that no later digest waits for partners or uses
    // the line once this test is over.
    GatheringApplet::gathering = nullptr;
    EXPECT_EQ(started, 1);

    Bytes digest(32);
    CK_ULONG length = Len(digest);
    // The operation that won must be whole and unused, which a correct digest of "abc" shows.
    ASSERT_RV(CKR_OK, C_Digest(session, Ptr("abc"), 3, digest.data(), &length));
    // FIPS 180-4.
    EXPECT_EQ(digest, Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(SlotThreads, OperationMayBeEndedOrItsSessionClosedUnderItsUser)
{
    // Copied because thread 0 keeps replacing the session object, which the other threads
    // therefore must not read. The slot's only session gets the same handle each time, so the
    // number soon names a live session again.
    const CK_SESSION_HANDLE shared = session;
    const Bytes data(4096);
    Together([&](int number) {
        // These are the answers that fit some order of the calls. The digest itself is not
        // compared, as any thread may have started or finished the operation.
        const auto orderly = AnyOf(CKR_OK, CKR_OPERATION_ACTIVE, CKR_OPERATION_NOT_INITIALIZED, CKR_SESSION_CLOSED);
        for (int i = 0; i < 300; ++i) {
            CK_BYTE digest[32];
            CK_ULONG length = sizeof digest;
            EXPECT_THAT(C_DigestInit(shared, Mechanism(CKM_SHA256).Get()), orderly);
            EXPECT_THAT(C_Digest(shared, Ptr(data), Len(data), digest, &length), orderly);
            if (number == 0) {
                session.Close();
                session = Session();
            }
        }
    });
}

} // namespace
} // namespace vk::test
