/*
 * Copies, joins, compares and wipes byte strings. Append makes room and fills it through CopyTo,
 * which checks the size; ToBytes and Concat build on Append.
 */
#include "Tools/Bytes.h"

#include "Tools/Error.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace vk {

void WipeMemory(void* memory, size_t size) noexcept
{
    OPENSSL_cleanse(memory, size);
}

void Wipe(Bytes& bytes) noexcept
{
    // The temporary takes over the old buffer and is destroyed at once, so
    // WipingAllocator::deallocate wipes the whole capacity, not just the bytes in use.
    Bytes().swap(bytes);
}

Bytes ToBytes(ByteView bytes)
{
    Bytes copy;
    Append(copy, bytes);
    return copy;
}

Bytes Reversed(ByteView bytes)
{
    return {bytes.rbegin(), bytes.rend()};
}

ByteView AsBytes(std::string_view text) noexcept
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string_view AsText(ByteView bytes) noexcept
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool Equal(ByteView left, ByteView right) noexcept
{
    return std::ranges::equal(left, right);
}

bool EqualInConstantTime(ByteView left, ByteView right) noexcept
{
    // The sizes must match before CRYPTO_memcmp reads the same count from both sides. Only the
    // contents are compared in constant time; a difference in length returns early.
    return left.size() == right.size() && CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

void Append(Bytes& target, ByteView bytes)
{
    // With an allocator of our own, insert() would copy byte by byte.
    const size_t offset = target.size();
    target.resize(offset + bytes.size());
    CopyTo(MutableByteView(target).subspan(offset), bytes);
}

Bytes Concat(std::initializer_list<ByteView> parts)
{
    Bytes whole;
    for (const ByteView part : parts)
        Append(whole, part);
    return whole;
}

size_t CopyTo(MutableByteView target, ByteView bytes)
{
    Assert(bytes.size() <= target.size(), "bytes.size() <= target.size()");
    // An empty view may carry a null pointer, which memmove must not get even for zero bytes.
    if (!bytes.empty())
        std::memmove(target.data(), bytes.data(), bytes.size());
    return bytes.size();
}

} // namespace vk
