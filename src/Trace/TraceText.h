// The pieces from which the entries of a call trace are put together.
#pragma once

#include "Trace/Printf.h"

#include <vkPKCS11.h>

namespace vk::trace {

constexpr const char* kEmpty = "<empty>";
constexpr const char* kHidden = "<hidden>";

// "name = value"
std::string Named(std::string_view name, std::string_view value);

std::string FormatHex32(CK_ULONG value);
std::string FormatHex8(CK_BYTE value);
std::string FormatBytes(ByteView bytes);

// Whether a caller's pointer and length stand for bytes. No buffer has 2 GB: such a length is a mistake, or
// CK_UNAVAILABLE_INFORMATION.
constexpr bool HoldsBytes(const void* pointer, CK_ULONG length)
{
    return pointer && length <= INT32_MAX;
}

} // namespace vk::trace
