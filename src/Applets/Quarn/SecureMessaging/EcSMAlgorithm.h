// Key agreement by elliptic-curve Diffie-Hellman on prime256v1.
#pragma once

#include "Applets/Quarn/SecureMessaging/SMAlgorithm.h"

namespace vk {

class EcSMAlgorithm final : public SMAlgorithm
{
public:
    uint8_t GetKeyAgreementP2() const override { return 0x01; }
    uint8_t GetCardKeyP1() const override { return 0x10; }
    Bytes GetKeyPairParameters() const override;
    Agreement ComputeSharedSecret(ByteView cardData) const override;
    SessionKeys DeriveSessionKeys(ByteView secret, ByteView cardRandom) const override;
};

} // namespace vk
