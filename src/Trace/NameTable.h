// The form of the tables behind Names.h.
#pragma once

#include <vkPKCS11.h>

#include <algorithm>
#include <span>

// clang-format off
#define VK_NAMED(constant) {constant, #constant}
// clang-format on

namespace vk {

struct Name
{
    CK_ULONG value;
    const char* text;
};

inline const char* FindName(std::span<const Name> table, CK_ULONG value) noexcept
{
    const auto row = std::ranges::find(table, value, &Name::value);
    return row != table.end() ? row->text : nullptr;
}

} // namespace vk
