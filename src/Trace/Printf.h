// printf for the log: arguments carry their types, so a format that does not match them cannot read stray memory.
#pragma once

#include "Trace/Log.h"

namespace vk {

// A conversion that is unknown or has no argument left stays in the text as it is.
std::string Printf(std::string_view format, std::span<const LogArgument> arguments);

// Takes its arguments by value, since they may be unaligned fields of packed records.
template <class... Arguments>
std::string Printed(std::string_view format, Arguments... arguments)
{
    return Printf(format, std::array{LogArgument(arguments)...});
}

} // namespace vk
