/*
 * Loads the built library as an application would, and checks its function list, repeated loading
 * and the end of a process that leaves work undone. A test starts with Load or LoadAndInitialize,
 * after which `functions` may be used until Unload. The death tests run their body in a child
 * process, where exit code 3 with nothing on stderr counts as success.
 */
#include "Library/LibraryTest.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <openssl/evp.h>
#include <thread>

namespace vk::test {
namespace {

using LibraryDeathTest = LibraryTest;
using testing::ExitedWithCode;

TEST_F(LibraryTest, TheFunctionListHoldsTheExportsInTheirOrder)
{
    Load();
    EXPECT_EQ(functions->version.major, 2);
    EXPECT_EQ(functions->version.minor, 30);

    void (*entries[68])();
    // The 68 pointers must fill the structure to its end, so a list of another size does not
    // compile. They are copied as bytes because the members have different function types.
    static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) + sizeof entries == sizeof(CK_FUNCTION_LIST));
    std::memcpy(entries, reinterpret_cast<char*>(functions) + offsetof(CK_FUNCTION_LIST, C_Initialize), sizeof entries);

    std::ifstream list(VK_EXPORTS_FILE);
    for (const auto entry : entries) {
        std::string name;
        while (!name.starts_with("C_"))
            ASSERT_TRUE(std::getline(list, name));
        EXPECT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry, library.Find<void()>(name.c_str())) << name;
    }

    CK_FUNCTION_LIST* again = nullptr;
    EXPECT_RV(CKR_OK, functions->C_GetFunctionList(&again));
    EXPECT_EQ(again, functions);
}

TEST_F(LibraryTest, ServesCallsEachTimeItIsLoaded)
{
    for (int round = 0; round < 3; ++round) {
        LoadAndInitialize();
        CK_ULONG count = 0;
        EXPECT_RV(CKR_OK, functions->C_GetSlotList(CK_FALSE, nullptr, &count));
        EXPECT_EQ(count, 20u);
        EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED,
                  library.Find<decltype(C_vkCtrl)>("C_vkCtrl")(0, VK_CTRL_GET_MOUNT_INFO, nullptr, nullptr));
        EXPECT_RV(CKR_OK, functions->C_Finalize(nullptr));
        Unload();
    }
}

TEST_F(LibraryTest, StaysInPlaceWhenUnloadedWithoutFinalizing)
{
    LoadAndInitialize();
    Unload();

    Load();
    // This answer shows that the library stayed in memory with its state: a fresh copy would
    // return CKR_OK.
    EXPECT_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED, functions->C_Initialize(nullptr));
    EXPECT_RV(CKR_OK, functions->C_Finalize(nullptr));
}

// Registered before the library is loaded, so it runs after the library's own clean-up.
void UseTheHostsOpenSSL()
{
    unsigned char digest[32];
    // A failure leaves through _Exit, since std::exit must not be called again from a handler that
    // it runs.
    if (EVP_Digest("x", 1, digest, nullptr, EVP_sha256(), nullptr) != 1)
        std::_Exit(1);
}

TEST_F(LibraryDeathTest, TheProcessExitsWhateverWasLeftUndone)
{
    for (const bool finalize : {false, true}) {
        for (const bool unload : {false, true}) {
            const auto run = [&] {
                // The first use sets up OpenSSL, which registers its own clean-up. Exit handlers
                // run in reverse order, so the one added next still finds OpenSSL working.
                UseTheHostsOpenSSL();
                std::atexit(UseTheHostsOpenSSL);
                LoadAndInitialize();
                if (finalize)
                    functions->C_Finalize(nullptr);
                if (unload)
                    Unload();
                std::exit(3);
            };
            EXPECT_EXIT(run(), ExitedWithCode(3), "^$") << "finalize " << finalize << ", unload " << unload;
        }
    }
}

TEST_F(LibraryDeathTest, TheProcessExitsWhileOtherThreadsAreCalling)
{
    const auto run = [&] {
        LoadAndInitialize();
        std::thread([&] {
            CK_SLOT_ID slot = 0;
            functions->C_WaitForSlotEvent(0, &slot, nullptr);
        }).detach();

        // The detached threads refer to this local. It stays valid while they run, because
        // std::exit does not unwind the stack.
        std::atomic<int> calls = 0;
        for (int i = 0; i < 2; ++i) {
            std::thread([&] {
                for (CK_SLOT_INFO info;; ++calls)
                    functions->C_GetSlotInfo(0, &info);
            }).detach();
        }
        while (calls < 1000)
            std::this_thread::yield();
        std::exit(3);
    };
    EXPECT_EXIT(run(), ExitedWithCode(3), "^$");
}

} // namespace
} // namespace vk::test
