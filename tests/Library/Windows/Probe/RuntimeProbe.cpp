// A DLL that stands on the module's own threading runtime and puts to work what the C++ runtime asks of it: static
// objects made on first use, thread-local variables, exceptions, the threads' last errors and once-calls.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

std::atomic<int> g_Constructions = 0;

struct SlowToMake
{
    SlowToMake()
    {
        ++g_Constructions;
        Sleep(50); // long enough for every other thread to arrive and wait
    }
};

thread_local int t_Own = 0;

DWORD WINAPI Work(void* argument)
{
    const int own = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    static const SlowToMake shared;
    int wrong = 0;
    t_Own = own;
    for (int round = 0; round < 2000; ++round) {
        try {
            throw std::runtime_error(std::to_string(own));
        } catch (const std::runtime_error& error) {
            wrong += std::stoi(error.what()) != own;
        }
        SetLastError(0x1000 + own);
        wrong += t_Own != own;
        wrong += GetLastError() != DWORD(0x1000 + own);
        if (round % 100 == 0)
            SwitchToThread();
    }
    return wrong;
}

// Two calls of one once-call: the first one's function throws while the second waits.
struct OnceCalls
{
    std::once_flag once;
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> failed = 0;
    std::atomic<int> ran = 0;
};

DWORD WINAPI Fail(void* argument)
{
    auto& calls = *static_cast<OnceCalls*>(argument);
    try {
        std::call_once(calls.once, [&] {
            SetEvent(calls.entered);
            Sleep(100); // long enough for the other call to wait
            throw std::runtime_error("failed");
        });
    } catch (const std::runtime_error&) {
        ++calls.failed;
    }
    return 0;
}

DWORD WINAPI Succeed(void* argument)
{
    auto& calls = *static_cast<OnceCalls*>(argument);
    WaitForSingleObject(calls.entered, INFINITE);
    std::call_once(calls.once, [&] { ++calls.ran; });
    return 0;
}

} // namespace

// The number of wrong values that the threads saw, or -1 when a thread could not start.
extern "C" __declspec(dllexport) int RunProbe(int threadCount)
{
    std::vector<HANDLE> threads;
    int wrong = 0;
    for (int index = 0; index < threadCount; ++index) {
        const HANDLE thread = CreateThread(nullptr, 0, Work, reinterpret_cast<void*>(intptr_t(index + 1)), 0, nullptr);
        if (!thread)
            return -1;
        threads.push_back(thread);
    }
    for (const HANDLE thread : threads) {
        DWORD result = 0;
        WaitForSingleObject(thread, INFINITE);
        GetExitCodeThread(thread, &result);
        wrong += static_cast<int>(result);
        CloseHandle(thread);
    }
    return wrong + (g_Constructions != 1);
}

// 0 when a once-call whose function throws leaves its function to the next call: one that waited meanwhile runs its
// own, and a later one finds it done. 1 when another function ran, -1 when a call still waited after seconds.
extern "C" __declspec(dllexport) int RunOnceAfterFailure()
{
    OnceCalls calls;
    HANDLE threads[] = {CreateThread(nullptr, 0, Fail, &calls, 0, nullptr),
                        CreateThread(nullptr, 0, Succeed, &calls, 0, nullptr)};
    const bool ended = WaitForMultipleObjects(2, threads, TRUE, 5000) == WAIT_OBJECT_0;
    for (const HANDLE thread : threads) {
        if (!ended)
            TerminateThread(thread, 1); // so that the library can go
        CloseHandle(thread);
    }
    CloseHandle(calls.entered);
    if (!ended)
        return -1;
    std::call_once(calls.once, [&] { ++calls.ran; });
    return calls.failed == 1 && calls.ran == 1 ? 0 : 1;
}
