/*
 * Turns names, numbers and bytes into trace text: a name that is empty drops its " = ", and bytes
 * 01 02 become "0x01, 0x02".
 */
#include "Trace/TraceText.h"

namespace vk::trace {

std::string Named(std::string_view name, std::string_view value)
{
    return name.empty() ? std::string(value) : Printed("%s = %s", name, value);
}

std::string FormatHex32(CK_ULONG value)
{
    return Printed("0x%08x", value);
}

std::string FormatHex8(CK_BYTE value)
{
    return Printed("0x%02x", value);
}

std::string FormatBytes(ByteView bytes)
{
    std::string text;
    for (const uint8_t byte : bytes)
        text += (text.empty() ? "" : ", ") + FormatHex8(byte);
    return text;
}

} // namespace vk::trace
