#include <windows.h>

#include "Library/LibraryTest.h"
#include "Library/Windows/Departure.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>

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
        const size_t threads = CountThreads();
        LoadAndInitialize();
        functions->C_Finalize(nullptr);
        Unload();
        std::exit(HasLeftTheProcess(threads) ? 3 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(3),
                testing::AllOf(testing::HasSubstr("Clear OpenSSL resource #2"), testing::HasSubstr("~API call end")));
}

// Runs the step on a thread of its own, and ends the process when the step hangs: a thread stuck under the loader's
// lock would keep the process from ending in an orderly way.
template <class Step>
void WithinSeconds(const char* what, Step step)
{
    auto done = std::async(std::launch::async, step);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        return done.get();
    std::fprintf(stderr, "%s hangs\n", what);
    TerminateProcess(GetCurrentProcess(), 1);
}

// Wrappers of the module initialise or finalise it in their own DllMain, under the loader's lock, for which the start
// and the end of the watcher thread wait. One that finalises right after initialising stops watchers that cannot have
// begun yet.
TEST_F(LibraryTest, ADllMayInitializeAndFinalizeTheModuleInItsDllMain)
{
    const ScopedVariable cards("VKSIM_CARDS", "store");
    struct Host
    {
        bool initializesAtLoad;
        bool finalizesAtLoad;
        bool finalizesAtUnload;
    };
    for (const Host host :
         {Host{true, false, true}, Host{true, false, false}, Host{false, false, true}, Host{true, true, false}}) {
        SCOPED_TRACE(testing::Message() << "initializes " << host.initializesAtLoad << ", finalizes at the load "
                                        << host.finalizesAtLoad << ", at the unload " << host.finalizesAtUnload);
        const size_t threads = CountThreads();
        Load();
        if (!host.initializesAtLoad) {
            ASSERT_RV(CKR_OK, functions->C_Initialize(nullptr));
        }
        const ScopedVariable initialize("VKPROBE_INITIALIZE",
                                        host.initializesAtLoad ? "1" : std::optional<std::string>());
        const ScopedVariable rounds("VKPROBE_FINALIZING_ROUNDS",
                                    host.finalizesAtLoad ? "20" : std::optional<std::string>());
        CK_RV finalized = CKR_GENERAL_ERROR;
        WithinSeconds("Loading and freeing the host", [&] {
            const SharedLibrary probe(VK_HOST_PROBE_FILE, SharedLibrary::Search::Usual);
            ASSERT_TRUE(probe.IsLoaded());
            if (host.initializesAtLoad) {
                EXPECT_RV(CKR_OK, probe.Find<CK_RV()>("InitializedAtLoad")());
            }
            if (host.finalizesAtLoad) {
                EXPECT_RV(CKR_OK, probe.Find<CK_RV()>("FinalizedAtLoad")());
                return;
            }
            // The first look at the cards is done when C_Initialize returns.
            EXPECT_NO_THROW(TheOneToken());
            if (host.finalizesAtUnload)
                probe.Find<void(CK_RV*)>("FinalizeAtUnload")(&finalized);
        });
        if (host.finalizesAtUnload) {
            EXPECT_RV(CKR_OK, finalized);
        } else if (!host.finalizesAtLoad) {
            EXPECT_RV(CKR_OK, functions->C_Finalize(nullptr));
        }

        // The module serves on, and goes when freed.
        EXPECT_RV(CKR_OK, functions->C_Initialize(nullptr));
        EXPECT_NO_THROW(TheOneToken());
        EXPECT_RV(CKR_OK, functions->C_Finalize(nullptr));
        Unload();
        EXPECT_TRUE(HasLeftTheProcess(threads));
    }
}

// At the end of the process the system ends the other threads wherever they are, here inside C_Initialize with the
// module's lock, before it tells the DLLs. A C_Finalize from a DllMain then must take nothing that they held.
TEST(LibraryExitTest, ADllMayFinalizeTheModuleInItsDllMainAtTheEnd)
{
    const ScopedVariable cards("VKSIM_CARDS", "blank");
    // Where the host's DLL leaves what C_Finalize returned.
    SECURITY_ATTRIBUTES inherited{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
    const HANDLE shared =
        CreateFileMappingA(INVALID_HANDLE_VALUE, &inherited, PAGE_READWRITE, 0, sizeof(CK_RV), nullptr);
    ASSERT_TRUE(shared);
    auto* finalized = static_cast<CK_RV*>(MapViewOfFile(shared, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(CK_RV)));
    ASSERT_TRUE(finalized);
    *finalized = CKR_GENERAL_ERROR;
    std::string command = std::string("\"") + VK_EXITING_HOST_FILE + "\" \"" + VK_LIBRARY_FILE + "\" \"" +
                          VK_HOST_PROBE_FILE + "\" " + std::to_string(reinterpret_cast<uintptr_t>(shared));
    STARTUPINFOA startup{.cb = sizeof(STARTUPINFOA)};
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    const bool ended = WaitForSingleObject(process.hProcess, 20'000) == WAIT_OBJECT_0;
    DWORD code = 0;
    if (ended)
        GetExitCodeProcess(process.hProcess, &code);
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_TRUE(ended);
    EXPECT_EQ(code, 3u);
    // The one C_Initialize was ended before it returned.
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, *finalized);
    UnmapViewOfFile(finalized);
    CloseHandle(shared);
}

} // namespace
} // namespace vk::test
