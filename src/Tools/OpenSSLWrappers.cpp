/*
 * Converts between byte strings and BIGNUM, and captures the thread's newest error code for a
 * later log line. Both constructors go through Allocated, so a number that could not be made
 * throws before a BigNumber exists.
 */
#include "Tools/OpenSSLWrappers.h"

#include <algorithm>
#include <utility>

namespace vk {
namespace {

BIGNUM* Allocated(BIGNUM* number)
{
    if (!number)
        throw Error(CKR_HOST_MEMORY);
    return number;
}

BIGNUM* FromBytes(ByteView bytes, bool reversed)
{
    // The size is checked before the cast because OpenSSL takes an int length.
    if (bytes.empty() || !std::in_range<int>(bytes.size()))
        return nullptr;
    return (reversed ? BN_lebin2bn : BN_bin2bn)(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

} // namespace

BigNumber::BigNumber() : m_Data(Allocated(BN_new())) {}

BigNumber::BigNumber(ByteView bytes, bool reversed) : m_Data(Allocated(FromBytes(bytes, reversed))) {}

BIGNUM* BigNumber::Get() const
{
    return m_Data.Get();
}

Bytes BigNumber::ToBytes(bool reversed) const
{
    Bytes bytes(BN_num_bytes(Get()));
    BN_bn2bin(Get(), bytes.data());
    if (reversed)
        std::ranges::reverse(bytes);
    return bytes;
}

LogDeferredText OpenSSLErrorText() noexcept
{
    const auto describe = [](uintptr_t code) -> std::string {
        std::array<char, 256> text{};
        ERR_error_string_n(static_cast<unsigned long>(code), text.data(), text.size());
        return text.data();
    };
    // The code is read now, as it may have left the queue when the text is made; peeking leaves it
    // there.
    return {describe, ERR_peek_last_error()};
}

} // namespace vk
