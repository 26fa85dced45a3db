// Keeps the module's code in memory for a thread of its own, whatever the application unloads.
#pragma once

#include <cstdint>

namespace vk {

class ModuleReference
{
public:
    ModuleReference();
    ~ModuleReference();
    ModuleReference(const ModuleReference&) = delete;
    ModuleReference& operator=(const ModuleReference&) = delete;

    // Whether all threads but the caller's have since ceased to exist in mid-step: at the end of a Windows process,
    // and in the child of a fork.
    bool HaveThreadsVanished() const;

private:
    uintptr_t m_Holder = 0; // the module's handle on Windows, the process that took the reference elsewhere
};

} // namespace vk
