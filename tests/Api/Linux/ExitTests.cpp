#include "Support/ModuleTest.h"

#include <unistd.h>

namespace vk::test {
namespace {

using ExitDeathTest = ModuleTest;

bool g_TidyUpAtExit = false;

// Runs after the module's own clean-up, like an exit handler that the host had before it loaded the module.
[[gnu::destructor]] void TidyUp()
{
    if (g_TidyUpAtExit) {
        C_CloseAllSessions(0);
        C_Finalize(nullptr);
    }
}

// As a signal handler might do it: the call will never give up its slot.
TEST_F(ExitDeathTest, FromInsideACallEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto exitDuringLogin = [&] {
        alarm(60);
        g_TidyUpAtExit = true;
        InsertTestToken().Before("Login", [] { std::exit(3); });
        Initialize();
        Session::AsUser();
    };
    EXPECT_EXIT(exitDuringLogin(), testing::ExitedWithCode(3), "");
}

} // namespace
} // namespace vk::test
