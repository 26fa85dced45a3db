// What the parts of the FX2 driver share: sizes, kinds of objects, byte orders and the accepted GOST parameters.
#pragma once

#include "Tools/Bytes.h"
#include "Tools/Error.h"
#include "Tools/OID.h"

namespace vk::FX2 {

constexpr size_t GOST_SIGNATURE_SIZE = 64;
constexpr size_t GOST_PUBLIC_KEY_SIZE = 64;
constexpr size_t GOST_SECRET_KEY_SIZE = 32;
constexpr size_t GOST_UKM_SIZE = 8;
constexpr size_t GOST_IV_SIZE = 8;
constexpr size_t GOST_MAC_SIGNATURE_SIZE = 4;
constexpr size_t kWrappedKeySize = GOST_UKM_SIZE + GOST_SECRET_KEY_SIZE + GOST_MAC_SIGNATURE_SIZE;

constexpr size_t MIN_PIN_LEN = 6;
constexpr size_t MAX_PIN_LEN = 32;

inline constexpr OID::Entry kCurves[] = {OID::kGostR3410CryptoProA, OID::kGostR3410CryptoProXchA};
inline constexpr OID::Entry kDigestParameters[] = {OID::kGostR3411CryptoPro, OID::kGostR3411_2012_256};

// The card knows keys of the kinds 1 to 3; those from 252 on have no file.
enum class Kind : uint8_t
{
    Data = 0,
    PublicKey = 1,
    SecretKey = 2,
    KeyPair = 3,
    DerivedKey = 252,
    VirtualCertificatePublicKey = 253,
    VirtualSecretKey = 254,
};

// Aligned so that it can be atomic without a lock.
struct alignas(2) KeyReference
{
    Kind kind = Kind::Data;
    uint8_t number = 0;

    friend bool operator==(const KeyReference&, const KeyReference&) = default;
};

// The card's two key registers: the unwrapped session key, and the key of the certificate that it verified last.
constexpr KeyReference kLoadedSessionKey{Kind::VirtualSecretKey, 0xF1};
constexpr KeyReference kCertificateKey{Kind::PublicKey, 0};

// Between the host's byte order and the card's, in both directions.
Bytes ReversePublicKey(ByteView keyData);
Bytes ExchangeHalves(ByteView signature);

// The protected channel has noticed interference. Code that steps over a card's other failures must let this one
// pass: whatever it sent next might travel in the clear.
class ChannelError : public Error
{
public:
    using Error::Error;
};

[[noreturn]] void RaiseChannelError(CK_RV code, SourcePosition where = SourcePosition::Current());

// Runs card commands that may be refused, and tells whether they succeeded.
template <class Function>
bool Attempt(Function&& function)
{
    try {
        function();
        return true;
    } catch (const ChannelError&) {
        throw;
    } catch (const Error&) {
        return false;
    }
}

} // namespace vk::FX2
