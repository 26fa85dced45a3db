// Key agreement by Diffie-Hellman in a 1024-bit group that the card supplies.
#pragma once

#include "Applets/Quarn/SecureMessaging/SMAlgorithm.h"

namespace vk {

class RsaSMAlgorithm final : public SMAlgorithm
{
public:
    uint8_t GetKeyAgreementP2() const override { return 0x00; }
    uint8_t GetCardKeyP1() const override { return 0x00; }
    Bytes GetKeyPairParameters() const override;
    Agreement ComputeSharedSecret(ByteView cardData) const override;
    SessionKeys DeriveSessionKeys(ByteView secret, ByteView cardRandom) const override;
};

} // namespace vk
