#include "Platform/ModuleReference.h"

#include <windows.h>

#include "Tools/Error.h"

namespace vk {

ModuleReference::ModuleReference()
{
    static const char addressInModule = 0;
    HMODULE module = nullptr;
    Require(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &addressInModule, &module), CKR_GENERAL_ERROR);
    m_Holder = reinterpret_cast<uintptr_t>(module);
}

ModuleReference::~ModuleReference()
{
    FreeLibrary(reinterpret_cast<HMODULE>(m_Holder));
}

bool ModuleReference::HaveThreadsVanished() const
{
    const FARPROC address = GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress");
    const auto isShuttingDown = reinterpret_cast<BOOLEAN(NTAPI*)()>(reinterpret_cast<void*>(address));
    return isShuttingDown && isShuttingDown();
}

} // namespace vk
