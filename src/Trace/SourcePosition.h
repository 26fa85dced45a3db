// Where in the source a log line or a failure comes from.
#pragma once

#include <string_view>

namespace vk {

struct SourcePosition
{
    const char* path;
    int line;

    // As a default argument, this is the position of the call.
    static constexpr SourcePosition Current(const char* path = __builtin_FILE(), int line = __builtin_LINE())
    {
        return {path, line};
    }

    constexpr std::string_view FileName() const
    {
        const std::string_view whole = path;
        return whole.substr(whole.rfind('/') + 1);
    }
};

} // namespace vk
