/*
 * Checks how the module starts and stops: the order of the two calls, the judgement of the
 * arguments, and callers on several threads. The tests begin with the module not initialized, and
 * those that need a token insert it before the first scan. State that outlives a call is the main
 * concern, so failed calls are followed by one that shows whether the module is running.
 */
#include "Support/LogCapture.h"
#include "Support/ModuleTest.h"

#include <future>

namespace vk::test {
namespace {

using testing::HasSubstr;
using Initialization = ModuleTest;
using InitializationThreads = ModuleTest;

// A template because the create function takes a pointer to a pointer and the other three a plain
// pointer; the argument type follows from the member that the name is assigned to.
template <class Argument>
CK_RV NeverCalled(Argument /*mutex*/)
{
    ADD_FAILURE() << "The module has used the caller's mutex functions";
    return CKR_GENERAL_ERROR;
}

TEST_F(Initialization, AlternatesWithFinalization)
{
    CK_INFO info;
    for (int round = 0; round < 2; ++round) {
        // The state is judged before the argument: a non-null pointer is reported as bad only
        // while the module runs. C_Initialize below keeps the same order.
        EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, C_Finalize(&info));
        ASSERT_RV(CKR_OK, C_Initialize(nullptr));

        CK_C_INITIALIZE_ARGS bad{.pReserved = &info};
        EXPECT_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED, C_Initialize(&bad));
        EXPECT_RV(CKR_ARGUMENTS_BAD, C_Finalize(&info));
        // The refused C_Finalize has left the module running.
        EXPECT_RV(CKR_OK, C_GetInfo(&info));

        EXPECT_RV(CKR_OK, C_Finalize(nullptr));
        EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetInfo(&info));
    }
}

TEST_F(Initialization, JudgesItsArguments)
{
    int anything = 0;
    struct Case
    {
        CK_C_INITIALIZE_ARGS arguments;
        CK_RV result;
        const char* line;
    };
    // The cases also fix the order of the checks: pReserved comes before the thread flag, and the
    // thread flag before an incomplete set of functions. In that set each function has a bit,
    // create 1 and lock 4, so those two alone give 0x05. A full set is accepted only together with
    // CKF_OS_LOCKING_OK, and is then left unused.
    const Case cases[] = {
        {{.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS, .pReserved = &anything},
         CKR_ARGUMENTS_BAD,
         ": pReserved is not null\n"},
        {{.LockMutex = NeverCalled, .flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS}, CKR_NEED_TO_CREATE_THREADS, ""},
        {{NeverCalled, nullptr, NeverCalled, nullptr, CKF_OS_LOCKING_OK},
         CKR_ARGUMENTS_BAD,
         ": fcnmap is not 0x00 or 0x0F (it is 0x05)\n"},
        {{NeverCalled, NeverCalled, NeverCalled, NeverCalled, 0}, CKR_CANT_LOCK, ""},
        {{NeverCalled, NeverCalled, NeverCalled, NeverCalled, CKF_OS_LOCKING_OK}, CKR_OK, ""},
        {{.flags = 0x7FFFFF80}, CKR_OK, ": Create 0 destroy 0 lock 0 unlock 0\n"},
        {{.flags = CKF_VK_DEVELOPER_MODE}, CKR_OK, ": Running in developer mode\n"},
    };

    InsertTestToken();
    // A copy, because C_Initialize takes a pointer to arguments that are not const.
    for (Case test : cases) {
        SCOPED_TRACE(RvName(test.result) + test.line);
        const LogCapture log;
        EXPECT_RV(test.result, C_Initialize(&test.arguments));
        // An empty line matches any text, so those cases check the result alone.
        EXPECT_THAT(log.Text(), HasSubstr(test.line));
        // Ends the round and also shows that a refused initialization has left nothing running.
        EXPECT_RV(test.result == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED, C_Finalize(nullptr));
    }
}

TEST_F(Initialization, AppliesItsFlagsAnewEachTime)
{
    const TestToken& token = InsertTestToken();
    Initialize(CKF_VK_DEVELOPER_MODE | CKF_VK_NO_EXTENDED_TESTS);
    EXPECT_TRUE(token.skipSelfTests);
    EXPECT_FALSE(token.extendedSelfTests);

    Finalize();
    // Null arguments mean the defaults, so nothing of the flags from the first round may remain.
    ASSERT_RV(CKR_OK, C_Initialize(nullptr));
    EXPECT_FALSE(token.skipSelfTests);
    EXPECT_TRUE(token.extendedSelfTests);
}

TEST_F(InitializationThreads, OneOfManyCallersWins)
{
    InsertTestToken();
    // Both functions have the same signature. The order matters: the six finalizing threads need
    // the module that one of the first six has initialized.
    for (const auto function : {C_Initialize, C_Finalize}) {
        std::vector<std::future<CK_RV>> callers(6);
        for (auto& caller : callers)
            caller = std::async(std::launch::async, function, nullptr);

        std::vector<CK_RV> results;
        for (auto& caller : callers)
            results.push_back(caller.get());
        EXPECT_EQ(std::ranges::count(results, CKR_OK), 1);
        const CK_RV late = function == C_Initialize ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_CRYPTOKI_NOT_INITIALIZED;
        EXPECT_EQ(std::ranges::count(results, late), 5);
    }
}

TEST_F(InitializationThreads, OtherCallsAreTurnedAwayUntilTheFirstScanIsDone)
{
    CK_RV duringScan = CKR_OK;
    // The hook waits for the other thread while the scan is still inside it, so a call that waited
    // for initialization, instead of being refused, would hang the test.
    InsertTestToken().Before(
        "Create", [&] { duringScan = std::async(std::launch::async, [] { return RvOf([] { GetSlots(); }); }).get(); });
    Initialize();
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, duringScan);
    EXPECT_EQ(GetSlots(), Slots{0});
}

} // namespace
} // namespace vk::test
