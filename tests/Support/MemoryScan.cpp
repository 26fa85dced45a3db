#include "Support/MemoryScan.h"

#include <algorithm>
#include <functional>

namespace vk::test {

size_t CountInMemory(ByteView bytes)
{
    size_t count = 0;
    const std::boyer_moore_horspool_searcher searcher(bytes.begin(), bytes.end());
    ForEachWritableRegion([&](ByteView region) {
        for (auto from = region.begin();;) {
            const auto found = searcher(from, region.end()).first;
            if (found == region.end())
                return;
            if (&*found != bytes.data())
                ++count;
            from = found + 1;
        }
    });
    return count;
}

} // namespace vk::test
