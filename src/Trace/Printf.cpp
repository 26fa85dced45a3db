#include "Trace/Printf.h"

#include <algorithm>
#include <charconv>

namespace vk {
namespace {

struct Conversion
{
    bool alignLeft = false;
    bool padWithZeros = false;
    size_t width = 0;
    size_t precision = std::string_view::npos;
    char letter = '\0';
};

// Takes the leading characters that belong to `set` off the text.
std::string_view Take(std::string_view& text, std::string_view set)
{
    const std::string_view taken = text.substr(0, text.find_first_not_of(set));
    text.remove_prefix(taken.size());
    return taken;
}

size_t TakeNumber(std::string_view& text)
{
    const std::string_view digits = Take(text, "0123456789");
    uint8_t number = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return number;
}

// Takes what follows a '%' off the format.
Conversion TakeConversion(std::string_view& format)
{
    Conversion conversion;
    const std::string_view flags = Take(format, "-0");
    conversion.alignLeft = flags.find('-') != std::string_view::npos;
    conversion.padWithZeros = flags.find('0') != std::string_view::npos;
    conversion.width = TakeNumber(format);
    if (!Take(format, ".").empty())
        conversion.precision = TakeNumber(format);
    Take(format, "hlz");
    if (!format.empty()) {
        conversion.letter = format.front();
        format.remove_prefix(1);
    }
    return conversion;
}

std::string Digits(uint64_t number, char letter, size_t atLeast)
{
    char buffer[20];
    const int base = letter == 'x' || letter == 'X' ? 16 : 10;
    std::string digits(buffer, std::to_chars(buffer, std::end(buffer), number, base).ptr);
    if (letter == 'X') {
        for (char& digit : digits)
            digit = digit >= 'a' ? static_cast<char>(digit - 'a' + 'A') : digit;
    }
    digits.insert(0, atLeast - std::min(atLeast, digits.size()), '0');
    return digits;
}

std::string Convert(const Conversion& conversion, uint32_t number)
{
    const bool negative = conversion.letter == 'd' && static_cast<int32_t>(number) < 0;
    size_t atLeast = 0;
    if (conversion.precision != std::string_view::npos)
        atLeast = conversion.precision;
    else if (conversion.padWithZeros && !conversion.alignLeft && conversion.width > 0)
        atLeast = conversion.width - negative;
    return (negative ? "-" : "") + Digits(negative ? 0U - number : number, conversion.letter, atLeast);
}

std::string Convert(const Conversion& conversion, std::string_view text)
{
    return std::string(text.substr(0, conversion.precision));
}

std::string Convert(const Conversion&, const void* pointer)
{
    return Digits(reinterpret_cast<uintptr_t>(pointer), 'X', 2 * sizeof pointer);
}

std::string Convert(const Conversion&, ByteView bytes)
{
    std::string text;
    for (const uint8_t byte : bytes)
        text += Digits(byte, 'X', 2);
    return text;
}

std::string Convert(const Conversion& conversion, const LogDeferredText& text)
{
    return Convert(conversion, std::string_view(text.make(text.value)));
}

std::string Field(const Conversion& conversion, const LogArgument& argument)
{
    std::string field = std::visit([&](const auto& value) { return Convert(conversion, value); }, argument.value);
    if (field.size() < conversion.width)
        field.insert(conversion.alignLeft ? field.size() : 0, conversion.width - field.size(), ' ');
    return field;
}

} // namespace

std::string Printf(std::string_view format, std::span<const LogArgument> arguments)
{
    constexpr std::string_view kLetters = "duxXsp";

    std::string text;
    for (size_t percent = format.find('%'); percent != std::string_view::npos; percent = format.find('%')) {
        text += format.substr(0, percent);
        const std::string_view fromPercent = format.substr(percent);
        format.remove_prefix(percent + 1);

        const Conversion conversion = TakeConversion(format);
        if (conversion.letter == '%') {
            text += '%';
        } else if (arguments.empty() || kLetters.find(conversion.letter) == std::string_view::npos) {
            text += fromPercent.substr(0, fromPercent.size() - format.size());
        } else {
            text += Field(conversion, arguments.front());
            arguments = arguments.subspan(1);
        }
    }
    text += format;
    return text;
}

} // namespace vk
