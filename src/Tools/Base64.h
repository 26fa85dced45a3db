// Base64 of RFC 4648, without line breaks.
#pragma once

#include "Tools/Bytes.h"

#include <string>

namespace vk {

std::string Base64Encode(ByteView bytes);
// Decodes up to the first character outside the alphabet, be it padding, a blank or a line end. It never fails.
Bytes Base64Decode(ByteView text);

} // namespace vk
