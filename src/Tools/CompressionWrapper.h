// The compressed form of values stored on cards: a bare zlib stream. An empty value has none: empty input fails with
// CKR_GENERAL_ERROR, and the drivers rely on that to refuse emptying a compressed value before they write anything.
#pragma once

#include "Tools/Bytes.h"

namespace vk::CompressionWrapper {

Bytes Compress(ByteView data);
// A damaged stream fails with CKR_FUNCTION_FAILED.
Bytes Decompress(ByteView stream);

} // namespace vk::CompressionWrapper
