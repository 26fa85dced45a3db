#include "Support/MemoryScan.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace vk::test {

void ForEachWritableRegion(const std::function<void(ByteView)>& visit)
{
    // Only anonymous memory, the heaps and stacks: a page of a mapped file past its end would fault when read.
    std::vector<ByteView> regions;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        uintptr_t start = 0;
        uintptr_t end = 0;
        char permissions[5] = {};
        unsigned long inode = 1;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s %*s %*s %lu", &start, &end, permissions, &inode) ==
                4 &&
            std::string_view(permissions) == "rw-p" && inode == 0)
            regions.emplace_back(reinterpret_cast<const uint8_t*>(start), end - start);
    }
    for (const ByteView region : regions)
        visit(region);
}

} // namespace vk::test
