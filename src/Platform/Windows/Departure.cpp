#include "Platform/Departure.h"

#include <windows.h>

namespace {

bool g_Unloading = false;

// Found at the load, since looking it up takes the loader's lock.
using ShutdownQuery = BOOLEAN(NTAPI*)();
const auto g_IsShuttingDown = reinterpret_cast<ShutdownQuery>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress")));

// Found at the load too. A DLL is known by its own handle, which is not the program's.
bool IsInDll()
{
    static const char addressInModule = 0;
    HMODULE module = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              &addressInModule, &module) &&
           module != GetModuleHandleA(nullptr);
}
const bool g_InDll = IsInDll();

} // namespace

// Runs before the static destructors. `reserved` is null for FreeLibrary and set when the process ends.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH)
        g_Unloading = reserved == nullptr;
    return TRUE;
}

namespace vk::platform {

Departure GetDeparture() noexcept
{
    return g_Unloading ? Departure::Unload : Departure::ExitWithoutThreads;
}

bool HaveOtherThreadsEnded() noexcept
{
    return g_IsShuttingDown && g_IsShuttingDown();
}

bool ThreadsEndUnderTheLoadersLock() noexcept
{
    return g_InDll;
}

} // namespace vk::platform
