/*
 * Reads byte values from environment variables. Find fetches, decodes and checks the length;
 * Secret and Value differ only in how they treat an unset variable.
 */
#include "Tools/Settings.h"

#include "Platform/Platform.h"
#include "Tools/Error.h"

#include <charconv>

namespace vk {
namespace {

std::optional<Bytes> ParseHex(std::string_view digits)
{
    if (digits.size() % 2 != 0)
        return std::nullopt;

    Bytes bytes(digits.size() / 2);
    for (uint8_t& byte : bytes) {
        const char* end = digits.data() + 2;
        // from_chars stops at the first character that is no hexadecimal digit, so both digits
        // were good only if it reached `end`: "4F" gives 0x4F, while "4G" and "0x" stop early.
        if (std::from_chars(digits.data(), end, byte, 16).ptr != end)
            return std::nullopt;
        digits.remove_prefix(2);
    }
    return bytes;
}

} // namespace

Bytes Settings::Secret(const char* variable, Length length)
{
    std::optional<Bytes> value = Find(variable, length);
    if (!value) {
        Log("%s: Setting %s is not set\n", variable);
        Raise(CKR_FUNCTION_FAILED);
    }
    return std::move(*value);
}

Bytes Settings::Value(const char* variable, Length length, ByteView defaultValue)
{
    // The default stands in only for an unset variable; a malformed one still raises inside Find.
    // The default's own length is not checked.
    return Find(variable, length).value_or(ToBytes(defaultValue));
}

std::optional<Bytes> Settings::Find(const char* variable, Length length)
{
    const std::optional<Bytes> text = platform::ReadEnvironment(variable);
    if (!text || text->empty())
        return std::nullopt;

    std::optional<Bytes> value = ParseHex(AsText(*text));
    if (!value || value->size() < length.least || value->size() > length.most) {
        Log("%s: Setting %s must be %u to %u bytes in hexadecimal digits\n", variable, length.least, length.most);
        Raise(CKR_FUNCTION_FAILED);
    }
    return value;
}

} // namespace vk
