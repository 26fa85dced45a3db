#include "Applets/Quarn/SecureMessaging/RsaSMAlgorithm.h"

#include "Applets/Quarn/QuarnTools.h"
#include "Tools/Functions.h"
#include "Tools/Math.h"

namespace vk {

namespace {

constexpr size_t kExponentSize = 20;
constexpr size_t kSecretSize = 128;
constexpr size_t kMacKeyOffset = 24;

constexpr uint8_t kTagGenerator = 0x80;
constexpr uint8_t kTagPrime = 0x81;
constexpr uint8_t kTagCardValue = 0x82;

} // namespace

Bytes RsaSMAlgorithm::GetKeyPairParameters() const
{
    return {};
}

SMAlgorithm::Agreement RsaSMAlgorithm::ComputeSharedSecret(ByteView cardData) const
{
    const Bytes generator = FindTlvValue(cardData, kTagGenerator);
    const Bytes prime = FindTlvValue(cardData, kTagPrime);
    const Bytes cardValue = FindTlvValue(cardData, kTagCardValue);

    auto [hostValue, secret] = BnModExpPair(generator, prime, cardValue, MakePseudoRandomBytes(kExponentSize));
    NormalizeLength(kSecretSize, secret);
    return {std::move(hostValue), std::move(secret)};
}

SMAlgorithm::SessionKeys RsaSMAlgorithm::DeriveSessionKeys(ByteView secret, ByteView cardRandom) const
{
    if (secret.size() != kSecretSize) {
        Log("%s: Incorrect rsa secret size: %ld\n", secret.size());
        Raise(CKR_FUNCTION_FAILED);
    }
    return MaskKeys(secret, kMacKeyOffset, cardRandom);
}

} // namespace vk
