#include "Support/ModuleTest.h"

namespace vk::test {
namespace {

using ExitDeathTest = ModuleTest;

// As a signal handler might do it: the call will never give up its slot.
TEST_F(ExitDeathTest, FromInsideACallEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto exitDuringLogin = [&] {
        InsertTestToken().Before("Login", [] { std::exit(3); });
        Initialize();
        Session::AsUser();
    };
    EXPECT_EXIT(exitDuringLogin(), testing::ExitedWithCode(3), "");
}

} // namespace
} // namespace vk::test
