// The DLL's watcher thread holds the DLL until the thread has ended, which may come a moment after C_Finalize: the
// last of FreeLibrary and that end takes the DLL out of the process, and the thread's handles go as it ends.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

namespace vk::test {

// SIZE_MAX where the threads cannot be counted, which reads as "not yet left".
inline size_t CountThreads()
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return SIZE_MAX;
    size_t count = 0;
    THREADENTRY32 entry{.dwSize = sizeof(THREADENTRY32)};
    for (BOOL found = Thread32First(snapshot, &entry); found; found = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return count;
}

// Whether the DLL, and the threads beyond those that the process had before it loaded the DLL, have left within
// seconds.
inline bool HasLeftTheProcess(size_t threadsBefore)
{
    for (int wait = 0; wait < 5000; ++wait) {
        const size_t threads = CountThreads();
        if (!GetModuleHandleA("vkPKCS11-2.dll") && threadsBefore != SIZE_MAX && threads != SIZE_MAX &&
            threads <= threadsBefore)
            return true;
        Sleep(1);
    }
    return false;
}

} // namespace vk::test
