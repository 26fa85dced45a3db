/*
 * Walks the address space of this process region by region, and shows the visitor the committed,
 * private, writable ones, which leaves out program images and mapped files.
 */
#include "Support/MemoryScan.h"

#include <windows.h>

namespace vk::test {

void ForEachWritableRegion(const std::function<void(ByteView)>& visit)
{
    MEMORY_BASIC_INFORMATION region{};
    // Past the last user address VirtualQuery returns 0, which ends the walk.
    for (const uint8_t* address = nullptr; VirtualQuery(address, &region, sizeof region) == sizeof region;
         address = static_cast<const uint8_t*>(region.BaseAddress) + region.RegionSize) {
        const bool readWrite = (region.Protect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE)) != 0;
        // PAGE_GUARD is added to PAGE_READWRITE as a modifier, and touching such a page raises an
        // exception.
        const bool guarded = (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0;
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE && readWrite && !guarded)
            visit({static_cast<const uint8_t*>(region.BaseAddress), region.RegionSize});
    }
}

} // namespace vk::test
