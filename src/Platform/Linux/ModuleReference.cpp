#include "Platform/ModuleReference.h"

#include <unistd.h>

namespace vk {

// The module is linked so that dlclose never unmaps it.
ModuleReference::ModuleReference() : m_Holder(static_cast<uintptr_t>(getpid())) {}

ModuleReference::~ModuleReference() = default;

bool ModuleReference::HaveThreadsVanished() const
{
    return m_Holder != static_cast<uintptr_t>(getpid());
}

} // namespace vk
