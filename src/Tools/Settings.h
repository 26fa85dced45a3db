// Values that differ between batches of cards. Each is an environment variable VKPKCS11_<APPLET>_<NAME> in hexadecimal
// digits, read whenever it is needed; an empty variable counts as unset.
//
// A malformed value, or one of the wrong length, logs the variable's name and fails with CKR_FUNCTION_FAILED. Read
// settings before sending anything: a guessed PIN costs a card its tries.
#pragma once

#include "Tools/Bytes.h"

#include <optional>

namespace vk {

class Settings
{
public:
    // The number of bytes that a value may have: 8, or {4, 16}.
    struct Length
    {
        constexpr Length(size_t exactly) : least(exactly), most(exactly) {}
        constexpr Length(size_t from, size_t to) : least(from), most(to) {}

        size_t least;
        size_t most;
    };

    // A secret has no default: an unset one fails like a malformed one.
    static Bytes Secret(const char* variable, Length length);

    static Bytes Value(const char* variable, Length length, ByteView defaultValue);

    // Nothing when the variable is unset.
    static std::optional<Bytes> Find(const char* variable, Length length);
};

} // namespace vk
