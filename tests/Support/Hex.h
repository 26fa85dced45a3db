// Test data as byte strings.
#pragma once

#include "Tools/Functions.h"

#include <string>

namespace vk::test {

// Digits of either case; white space is skipped. The module's ToHex goes the other way.
Bytes Hex(std::string_view digits);
// The characters, without a terminator.
Bytes Text(std::string_view text);
// first, first + 1, ...
Bytes Counting(size_t size, uint8_t first = 0);

} // namespace vk::test

namespace vk {

// GoogleTest finds it through the allocator.
void PrintTo(const Bytes& bytes, std::ostream* out);

} // namespace vk
