/*
 * Maps two adjacent pages, the first for reading and writing and the second without access, so
 * that running past the first page's end faults at once.
 */
#include "Support/FencedBytes.h"

#include <windows.h>

namespace vk::test {

void* MapFencedPages(size_t& pageSize)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    pageSize = system.dwPageSize;
    void* pages = VirtualAlloc(nullptr, 2 * pageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    DWORD previous = 0;
    if (pages)
        VirtualProtect(static_cast<char*>(pages) + pageSize, pageSize, PAGE_NOACCESS, &previous);
    return pages;
}

void UnmapFencedPages(void* pPages, size_t)
{
    // MEM_RELEASE demands a size of 0 and frees the whole reservation, so the size parameter is
    // not needed.
    if (pPages)
        VirtualFree(pPages, 0, MEM_RELEASE);
}

} // namespace vk::test
