// The known answers of the FX1 applet's self-test, in the card's own byte order.
#pragma once

#include "Tools/Bytes.h"

namespace vk::FX1 {

struct SelfTestVectors
{
    // The built-in set, unless VKPKCS11_FX1_SELF_TEST_VECTORS holds another: all fields in this order.
    static SelfTestVectors Load();

    // A signature on the curve CryptoPro-A.
    Bytes hash, signingKey, nonce, signature, verifyingKey;
    // A key agreement on the same curve.
    Bytes peerKey, ownKey, ukm, agreedKey;
    // GOST 28147-89: the result is the encrypted block and the MAC.
    Bytes cipherKey, block, cipherResult;
    // Three inputs and a result of 160 bytes.
    Bytes firstInput, secondInput, thirdInput, longResult;
    // A PIN of six digits, and the value by which the card knows it.
    Bytes pinCheck, pin;
};

} // namespace vk::FX1
