/*
 * Maps two adjacent pages in one piece and then takes all access from the second; a failed mapping
 * becomes null, on which FencedBytes throws.
 */
#include "Support/FencedBytes.h"

#include <sys/mman.h>
#include <unistd.h>

namespace vk::test {

void* MapFencedPages(size_t& pageSize)
{
    pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* pages = mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return nullptr;
    mprotect(static_cast<char*>(pages) + pageSize, pageSize, PROT_NONE);
    return pages;
}

void UnmapFencedPages(void* pPages, size_t pageSize)
{
    // Both pages go at once, so this needs the size that MapFencedPages reported.
    if (pPages)
        munmap(pPages, 2 * pageSize);
}

} // namespace vk::test
