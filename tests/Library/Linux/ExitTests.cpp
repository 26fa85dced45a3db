/*
 * Runs the library in death-test processes and judges its clean-up at exit by the exit code and by
 * what reaches stderr. Where a test forks, the forked child ends through std::exit, which runs
 * exit handlers, while its parent waits, passes the child's code on and leaves through std::_Exit,
 * which runs none. The log text matched is thus not mixed with a clean-up by the parent.
 */
#include "Library/LibraryTest.h"

#include <sys/wait.h>
#include <unistd.h>

namespace vk::test {
namespace {

using LibraryExitDeathTest = LibraryTest;
using testing::HasSubstr;

TEST_F(LibraryExitDeathTest, ExitFinalizesForTheApplication)
{
    const ScopedVariable log("VKPKCS11_LOG", "3:stderr");
    EXPECT_EXIT((LoadAndInitialize(), std::exit(3)), testing::ExitedWithCode(3), HasSubstr("SlotManager stopped..."));
}

TEST_F(LibraryExitDeathTest, AForkedChildLeavesWithoutTouchingWhatItsParentRuns)
{
    const auto forkAndExit = [&] {
        const ScopedVariable log("VKPKCS11_LOG", "3:stderr");
        // Ends the child after the library's clean-up, and before a leak check could miss the watcher's stack.
        std::atexit([] { std::_Exit(3); });
        // Exit handlers run in reverse order, so the one above must be registered before the load.
        // It turns the child's exit(0) into 3, which shows that the child got through the earlier
        // handlers.
        LoadAndInitialize();
        const pid_t child = fork();
        if (child == 0)
            std::exit(0);
        int status = 0;
        waitpid(child, &status, 0);
        std::_Exit(WEXITSTATUS(status));
    };
    EXPECT_EXIT(forkAndExit(), testing::ExitedWithCode(3), testing::Not(HasSubstr("Stopping SlotManager")));
}

TEST_F(LibraryExitDeathTest, ADaemonThatInitializesAfterItsForkIsFinalizedToo)
{
    const auto daemonize = [&] {
        const ScopedVariable log("VKPKCS11_LOG", "3:stderr");
        Load();
        const pid_t child = fork();
        // 3 needs a successful C_Initialize in the child; a failure gives 1.
        if (child == 0)
            std::exit(functions->C_Initialize(nullptr) == CKR_OK ? 3 : 1);
        int status = 0;
        waitpid(child, &status, 0);
        std::_Exit(WEXITSTATUS(status));
    };
    EXPECT_EXIT(daemonize(), testing::ExitedWithCode(3), HasSubstr("SlotManager stopped..."));
}

// pcsc-lite reads the name of its socket once, hence a process of its own.
TEST_F(LibraryExitDeathTest, AFailedStartWithoutAServiceLeavesNothingBehind)
{
    const auto run = [&] {
        const ScopedVariable socket("PCSCLITE_CSOCK_NAME", "/nonexistent");
        Load();
        const CK_RV result = functions->C_Initialize(nullptr);
        Unload();
        std::exit(static_cast<int>(result));
    };
    // CKR_GENERAL_ERROR is 5, which fits an exit status; the pattern accepts only an empty stderr.
    EXPECT_EXIT(run(), testing::ExitedWithCode(CKR_GENERAL_ERROR), "^$");
}

} // namespace
} // namespace vk::test
