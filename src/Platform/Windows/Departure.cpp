#include "Platform/Departure.h"

#include <windows.h>

namespace {

bool g_Unloading = false;

// Found at the load, since looking it up takes the loader's lock.
using ShutdownQuery = BOOLEAN(NTAPI*)();
const auto g_IsShuttingDown = reinterpret_cast<ShutdownQuery>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress")));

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

} // namespace vk::platform
