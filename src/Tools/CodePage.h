// Between UTF-8, which callers use, and Windows-1251, in which tokens keep PINs and labels.
#pragma once

#include "Tools/Bytes.h"

namespace vk {

// Appends the Windows-1251 form of a text; false at the first character that has none.
[[nodiscard]] bool utf8toExactCP1251(ByteView utf8, Bytes& output);

// The same for PINs. The characters of the bytes 0x80 to 0x97 come out one byte higher, and must go on doing so: that
// is how the PINs on issued cards were set.
[[nodiscard]] bool utf8toCP1251(ByteView utf8, Bytes& output);

// Writes as many whole characters as fit and leaves the rest of the field as it was.
void cp1251toUtf8(ByteView text, MutableByteView field);

} // namespace vk
