// The token-information file: a CK_TOKEN_INFO with 4-byte numbers, whatever their width in memory.
#pragma once

#include "Applets/Quarn/QuarnAPDU.h"

namespace vk::TokenInfoFile {

// Nothing when the card refuses the file, or when it is damaged.
std::optional<CK_TOKEN_INFO> Read(QuarnAPDU& apdu);
// Fails when the card refuses the file, or when it is damaged.
CK_TOKEN_INFO ReadWhole(QuarnAPDU& apdu);
void Write(QuarnAPDU& apdu, const CK_TOKEN_INFO& info);

// A count from the card, where all ones means that it is unavailable.
constexpr CK_ULONG Widen(uint32_t count)
{
    return count == 0xFFFFFFFF ? CK_UNAVAILABLE_INFORMATION : count;
}

constexpr size_t kSize = 161;

} // namespace vk::TokenInfoFile
