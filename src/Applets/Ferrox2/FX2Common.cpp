/*
 * Converts keys and signatures between the host's byte order and the card's, and turns a channel
 * failure into the error type that Attempt rethrows.
 */
#include "Applets/Ferrox2/FX2Common.h"

namespace vk::FX2 {

Bytes ReversePublicKey(ByteView keyData)
{
    Assert(keyData.size() == GOST_PUBLIC_KEY_SIZE, "keyData.size() == GOST_PUBLIC_KEY_SIZE");
    constexpr size_t kHalf = GOST_PUBLIC_KEY_SIZE / 2;
    // Each 32-byte half turns round in its place: bytes 0..31 become 31..0, and 32..63 become
    // 63..32.
    return Concat({Reversed(keyData.first(kHalf)), Reversed(keyData.last(kHalf))});
}

Bytes ExchangeHalves(ByteView signature)
{
    Assert(signature.size() % 2 == 0, "(signatureSize & 1) == 0");
    const size_t half = signature.size() / 2;
    return Concat({signature.last(half), signature.first(half)});
}

void RaiseChannelError(CK_RV code, SourcePosition where)
{
    try {
        Raise(code, where);
    } catch (const Error&) {
        throw ChannelError(code);
    }
}

} // namespace vk::FX2
