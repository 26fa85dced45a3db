/*
 * Both directions pass bits through a 32-bit accumulator: new ones enter at the bottom, complete
 * groups are read from above, and used bits are shifted out or masked off.
 */
#include "Tools/Base64.h"

namespace vk {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string Base64Encode(ByteView bytes)
{
    std::string text;
    uint32_t bits = 0;
    int bitCount = 0;
    for (const uint8_t byte : bytes) {
        bits = bits << 8 | byte;
        for (bitCount += 8; bitCount >= 6; bitCount -= 6)
            text += kAlphabet[bits >> (bitCount - 6) & 0x3F];
    }
    // One or two bytes past a multiple of three leave 2 or 4 bits, which are filled up with zeros.
    // The single byte 0x4D gives T, its last bits 01 become 010000, which is Q, and padding makes
    // it TQ==.
    if (bitCount > 0)
        text += kAlphabet[bits << (6 - bitCount) & 0x3F];
    while (text.size() % 4 != 0)
        text += '=';
    return text;
}

Bytes Base64Decode(ByteView text)
{
    Bytes bytes;
    bytes.reserve(text.size());
    uint32_t bits = 0;
    int bitCount = 0;
    for (const char character : AsText(text)) {
        const size_t value = kAlphabet.find(character);
        if (value == std::string_view::npos)
            break;
        bits = bits << 6 | static_cast<uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> bitCount));
        }
    }
    return bytes;
}

} // namespace vk
