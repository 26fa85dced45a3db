// The DLL's watcher thread holds the DLL until the thread has ended, which may come a moment after C_Finalize: the
// last of FreeLibrary and that end takes the DLL out of the process.
#pragma once

#include <windows.h>

namespace vk::test {

// Whether the DLL has left the process within seconds.
inline bool HasLeftTheProcess()
{
    for (int wait = 0; wait < 5000; ++wait) {
        if (!GetModuleHandleA("vkPKCS11-2.dll"))
            return true;
        Sleep(1);
    }
    return false;
}

} // namespace vk::test
