// The compressed form of values stored on cards: a bare zlib stream. Empty input fails with CKR_GENERAL_ERROR.
#pragma once

#include "Tools/Bytes.h"

namespace vk::CompressionWrapper {

Bytes Compress(ByteView data);
// A damaged stream fails with CKR_FUNCTION_FAILED.
Bytes Decompress(ByteView stream);

} // namespace vk::CompressionWrapper
