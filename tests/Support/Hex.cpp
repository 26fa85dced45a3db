/*
 * Builds byte strings from hexadecimal digits, text or a counting sequence, and prints them with
 * their length for GoogleTest's messages.
 */
#include "Support/Hex.h"

#include <cctype>
#include <numeric>
#include <ostream>

namespace vk::test {

Bytes Hex(std::string_view digits)
{
    Bytes bytes;
    std::string pair;
    // The digit is unsigned because std::isspace and std::isxdigit are undefined for negative
    // characters.
    for (const unsigned char digit : digits) {
        if (std::isspace(digit))
            continue;
        if (!std::isxdigit(digit))
            throw std::invalid_argument("not hexadecimal: " + std::string(digits));
        pair += static_cast<char>(digit);
        // White space may even split a pair: "0 1" gives the single byte 0x01.
        if (pair.size() == 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoi(pair, nullptr, 16)));
            pair.clear();
        }
    }
    if (!pair.empty())
        throw std::invalid_argument("half a byte: " + std::string(digits));
    return bytes;
}

Bytes Text(std::string_view text)
{
    return {text.begin(), text.end()};
}

Bytes Counting(size_t size, uint8_t first)
{
    Bytes bytes(size);
    // The value wraps after 0xFF: Counting(3, 0xFF) gives FF 00 01.
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

} // namespace vk::test

void vk::PrintTo(const Bytes& bytes, std::ostream* out)
{
    *out << ToHex(bytes) << " (" << bytes.size() << " bytes)";
}
