#include "Tools/CompressionWrapper.h"

#include "Tools/Error.h"

#include <zlib.h>

#include <cstdlib>

namespace vk::CompressionWrapper {
namespace {

// A stream does not tell the size of its value, so the room for it is doubled up to this many times the stream's.
constexpr size_t kMaxExpansion = 2048;

} // namespace

Bytes Compress(ByteView data)
{
    Require(!data.empty(), CKR_GENERAL_ERROR);

    const auto dataSize = static_cast<uLong>(data.size());
    uLongf size = compressBound(dataSize);
    Bytes stream(size);
    if (const int result = compress2(stream.data(), &size, data.data(), dataSize, Z_BEST_COMPRESSION); result != Z_OK) {
        Log("%s: failed to compress -%d \n", std::abs(result));
        Raise(CKR_FUNCTION_FAILED);
    }
    stream.resize(size);

    // The card will hold the only copy.
    if (!Equal(Decompress(stream), data)) {
        Log("%s: Compression failed - decompressed and original value mistmatch\n");
        Raise(CKR_GENERAL_ERROR);
    }
    return stream;
}

Bytes Decompress(ByteView stream)
{
    Require(!stream.empty(), CKR_GENERAL_ERROR);

    int result = Z_BUF_ERROR;
    for (size_t factor = 2; factor <= kMaxExpansion && result == Z_BUF_ERROR; factor *= 2) {
        Bytes data(factor * stream.size());
        auto size = static_cast<uLongf>(data.size());
        result = uncompress(data.data(), &size, stream.data(), static_cast<uLong>(stream.size()));
        if (result == Z_OK) {
            data.resize(size);
            return data;
        }
    }
    Log("%s: failed to decompress -%d \n", std::abs(result));
    Raise(CKR_FUNCTION_FAILED);
}

} // namespace vk::CompressionWrapper
