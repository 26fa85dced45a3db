// How the host and the PKI applet agree on the keys of a secure-messaging session.
#pragma once

#include "Tools/Bytes.h"

#include <memory>

namespace vk {

// The modes as a personalisation profile numbers them.
constexpr uint32_t kSecureMessagingOff = 0;
constexpr uint32_t kSecureMessagingRsa = 1;
constexpr uint32_t kSecureMessagingEc = 2;

class SMAlgorithm
{
public:
    struct Agreement
    {
        Bytes hostPublicValue;
        Bytes secret;
    };

    struct SessionKeys
    {
        Bytes encryption;
        Bytes mac;
    };

    static constexpr size_t kCardRandomSize = 32;

    // Null for a mode that has no algorithm.
    static std::unique_ptr<SMAlgorithm> Create(uint32_t mode);

    virtual ~SMAlgorithm() = default;

    virtual uint8_t GetKeyAgreementP2() const = 0;
    virtual uint8_t GetCardKeyP1() const = 0;
    // What the card needs to generate its own key pair.
    virtual Bytes GetKeyPairParameters() const = 0;
    // Takes the card's public key, and a fresh key for the host.
    virtual Agreement ComputeSharedSecret(ByteView cardData) const = 0;
    virtual SessionKeys DeriveSessionKeys(ByteView secret, ByteView cardRandom) const = 0;

protected:
    // Each key is a part of the secret, masked with one half of the card's random bytes.
    static SessionKeys MaskKeys(ByteView secret, size_t macKeyOffset, ByteView cardRandom);
};

} // namespace vk
