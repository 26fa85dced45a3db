#include "Support/MemoryScan.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vk::test {
namespace {

// The sanitizer's shadow of the address space holds none of the program's data, and is terabytes long.
bool IsShadow(ByteView region)
{
#if defined(__SANITIZE_ADDRESS__)
    size_t scale = 0;
    size_t offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    const auto start = reinterpret_cast<uintptr_t>(region.data());
    return start + region.size() > offset && start < offset + (uintptr_t{1} << 47 >> scale);
#else
    (void)region;
    return false;
#endif
}

// The memory may be what the sanitizer holds poisoned, which it must not judge here.
__attribute__((no_sanitize("address"))) size_t CountInRegion(const uint8_t* region, size_t size, ByteView bytes)
{
    const uint8_t* const pattern = bytes.data();
    const size_t length = bytes.size();
    size_t count = 0;
    for (size_t at = 0; at + length <= size; ++at) {
        size_t same = 0;
        while (same < length && region[at + same] == pattern[same])
            ++same;
        if (same == length && region + at != pattern)
            ++count;
    }
    return count;
}

} // namespace

size_t CountInMemory(ByteView bytes)
{
    size_t count = 0;
    ForEachWritableRegion([&](ByteView region) {
        if (!bytes.empty() && !IsShadow(region))
            count += CountInRegion(region.data(), region.size(), bytes);
    });
    return count;
}

} // namespace vk::test
