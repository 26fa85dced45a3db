// Counters and caches that many threads change at once, spread over cache lines so that each thread, as far as can
// be, changes a line of its own: threads that share one line wait for each other on every change.
#pragma once

#include "NativeThreads.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace vk {

inline constexpr size_t kCacheLine = 64;

// The calling thread's stripe among `Count`, the same on each call. Two threads meet on one only by chance.
template <size_t Count>
size_t ThisThreadStripe() noexcept
{
    static_assert(std::has_single_bit(Count));
    uint64_t key = platform::CurrentThreadKey();
    // Thread keys differ mostly in their high or low bits; mixing spreads them over the whole range.
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDULL;
    key ^= key >> 33;
    return static_cast<size_t>(key & (Count - 1));
}

} // namespace vk
