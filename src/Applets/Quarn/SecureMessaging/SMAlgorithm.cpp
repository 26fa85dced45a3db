#include "Applets/Quarn/SecureMessaging/SMAlgorithm.h"

#include "Applets/Quarn/SecureMessaging/EcSMAlgorithm.h"
#include "Applets/Quarn/SecureMessaging/RsaSMAlgorithm.h"
#include "Tools/ByteReader.h"
#include "Tools/Functions.h"

namespace vk {

std::unique_ptr<SMAlgorithm> SMAlgorithm::Create(uint32_t mode)
{
    if (mode == kSecureMessagingRsa)
        return std::make_unique<RsaSMAlgorithm>();
    if (mode == kSecureMessagingEc)
        return std::make_unique<EcSMAlgorithm>();
    return nullptr;
}

SMAlgorithm::SessionKeys SMAlgorithm::MaskKeys(ByteView secret, size_t macKeyOffset, ByteView cardRandom)
{
    constexpr size_t kKeySize = kCardRandomSize / 2;
    ByteReader masks(cardRandom, CKR_FUNCTION_FAILED);
    const auto nextKey = [&](size_t offset) {
        Bytes key = ToBytes(ByteReader(secret, CKR_FUNCTION_FAILED).Skip(offset).Read(kKeySize));
        XorBytes(key, masks.Read(kKeySize));
        return key;
    };
    return {nextKey(0), nextKey(macKeyOffset)};
}

} // namespace vk
