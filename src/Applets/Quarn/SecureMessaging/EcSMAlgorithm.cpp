#include "Applets/Quarn/SecureMessaging/EcSMAlgorithm.h"

#include "Applets/Quarn/EC/ECParameters.h"
#include "Software/OpenSSLCall.h"
#include "Tools/OpenSSLWrappers.h"

namespace vk {

namespace {

constexpr size_t kSecretSize = 32;
constexpr size_t kMacKeyOffset = 16;

} // namespace

Bytes EcSMAlgorithm::GetKeyPairParameters() const
{
    TlvObject parameters;
    AppendDomainParameters(parameters, ECParameters::Prime256v1());
    return std::move(parameters.content);
}

SMAlgorithm::Agreement EcSMAlgorithm::ComputeSharedSecret(ByteView cardData) const
{
    const OpenSSLErrorScope errors;
    const OpenSSLWrapper hostKey(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    Require(EC_KEY_generate_key(hostKey.Get()), CKR_FUNCTION_FAILED);
    const EC_GROUP* group = EC_KEY_get0_group(hostKey.Get());

    // This refuses a point that is not on the curve.
    const OpenSSLWrapper cardPoint(EC_POINT_new(group));
    Require(EC_POINT_oct2point(group, cardPoint.Get(), cardData.data(), cardData.size(), nullptr), CKR_FUNCTION_FAILED);

    Bytes secret(kSecretSize);
    Log("%s: Desired secret length = %d\n", secret.size());
    const int length = ECDH_compute_key(secret.data(), secret.size(), cardPoint.Get(), hostKey.Get(), nullptr);
    Log("%s: Calculated secret length = %d\n", length);
    Require(length > 0, CKR_FUNCTION_FAILED);
    secret.resize(length);

    Bytes hostPoint(1 + 2 * kSecretSize);
    Require(EC_POINT_point2oct(group, EC_KEY_get0_public_key(hostKey.Get()), POINT_CONVERSION_UNCOMPRESSED,
                               hostPoint.data(), hostPoint.size(), nullptr) == hostPoint.size(),
            CKR_FUNCTION_FAILED);
    return {std::move(hostPoint), std::move(secret)};
}

SMAlgorithm::SessionKeys EcSMAlgorithm::DeriveSessionKeys(ByteView secret, ByteView cardRandom) const
{
    Require(secret.size() == kSecretSize, CKR_FUNCTION_FAILED);
    return MaskKeys(secret, kMacKeyOffset, cardRandom);
}

} // namespace vk
