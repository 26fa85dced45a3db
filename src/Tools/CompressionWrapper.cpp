#include "Tools/CompressionWrapper.h"

#include "Tools/Error.h"

#define ZLIB_CONST
#include <zlib.h>

#include <cstdlib>

namespace vk::CompressionWrapper {
namespace {

// A stream does not tell the size of its value, so the room for it is doubled up to this many times the stream's.
constexpr size_t kMaxExpansion = 2048;

// zlib keeps the value, which may be private, in its work buffers. These last as long as the stream and are wiped.
class WipedStream : public z_stream
{
public:
    explicit WipedStream(ByteView input) : z_stream{}
    {
        next_in = input.data();
        avail_in = static_cast<uInt>(input.size());
        opaque = this;
        zalloc = Allocate;
        zfree = [](void*, void*) {};
    }
    WipedStream(const WipedStream&) = delete;
    WipedStream& operator=(const WipedStream&) = delete;

    // `output` begins with what the stream has produced so far.
    void WriteTo(Bytes& output)
    {
        next_out = output.data() + total_out;
        avail_out = static_cast<uInt>(output.size() - total_out);
    }

private:
    static void* Allocate(void* stream, uInt count, uInt size) noexcept
    {
        try {
            return static_cast<WipedStream*>(stream)->m_Buffers.emplace_back(size_t{count} * size).data();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    std::vector<Bytes> m_Buffers;
};

int Deflate(ByteView data, Bytes& output)
{
    WipedStream stream(data);
    if (const int result = deflateInit(&stream, Z_BEST_COMPRESSION); result != Z_OK)
        return result;
    const ScopeExit end([&] { deflateEnd(&stream); });

    output.resize(deflateBound(&stream, stream.avail_in));
    stream.WriteTo(output);
    const int result = deflate(&stream, Z_FINISH);
    output.resize(stream.total_out);
    return result;
}

int Inflate(ByteView input, Bytes& output)
{
    WipedStream stream(input);
    if (const int result = inflateInit(&stream); result != Z_OK)
        return result;
    const ScopeExit end([&] { inflateEnd(&stream); });

    int result = Z_BUF_ERROR;
    for (size_t factor = 2; factor <= kMaxExpansion && result == Z_BUF_ERROR; factor *= 2) {
        output.resize(factor * input.size());
        stream.WriteTo(output);
        result = inflate(&stream, Z_FINISH);
        // With room to spare, it is the input that has run out.
        if (result == Z_NEED_DICT || (result == Z_BUF_ERROR && stream.avail_out != 0))
            return Z_DATA_ERROR;
    }
    output.resize(stream.total_out);
    return result;
}

} // namespace

Bytes Compress(ByteView data)
{
    Require(!data.empty(), CKR_GENERAL_ERROR);

    Bytes stream;
    if (const int result = Deflate(data, stream); result != Z_STREAM_END) {
        Log("%s: failed to compress -%d \n", std::abs(result));
        Raise(CKR_FUNCTION_FAILED);
    }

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

    Bytes data;
    if (const int result = Inflate(stream, data); result != Z_STREAM_END) {
        Log("%s: failed to decompress -%d \n", std::abs(result));
        Raise(CKR_FUNCTION_FAILED);
    }
    return data;
}

} // namespace vk::CompressionWrapper
