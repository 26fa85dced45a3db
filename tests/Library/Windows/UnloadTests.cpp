#include <windows.h>

#include "Library/LibraryTest.h"

namespace vk::test {
namespace {

using LibraryUnloadDeathTest = LibraryTest;

TEST_F(LibraryTest, ReachesCardsThroughWinSCard)
{
    LoadAndInitialize();
    VK_TOKEN_PROPERTIES properties{};
    EXPECT_RV(CKR_OK, library.Find<decltype(VK_GetTokenProperties)>("VK_GetTokenProperties")("Simulated reader 0",
                                                                                             &properties));
    EXPECT_EQ(properties.ulProductionDate, 1700000000u);
    EXPECT_RV(CKR_OK, functions->C_Finalize(nullptr));
}

TEST_F(LibraryUnloadDeathTest, AFinalizedLibraryCleansUpAndLeavesTheProcess)
{
    const auto run = [&] {
        const ScopedVariable log("VKPKCS11_LOG", "3:stderr");
        LoadAndInitialize();
        functions->C_Finalize(nullptr);
        Unload();
        std::exit(GetModuleHandleA("vkPKCS11-2.dll") ? 1 : 3);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(3),
                testing::AllOf(testing::HasSubstr("Clear OpenSSL resource #2"), testing::HasSubstr("~API call end")));
}

} // namespace
} // namespace vk::test
