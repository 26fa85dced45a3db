// A DLL that stands on the module's own threading runtime and puts to work what the C++ runtime asks of it: static
// objects made on first use, thread-local variables, exceptions and the threads' last errors.
#include <windows.h>

#include <atomic>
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
