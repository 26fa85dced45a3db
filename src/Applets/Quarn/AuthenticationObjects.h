// The PINs, keys, fingerprints and combinations of them that access conditions name. All lie under the master file,
// which must be the current directory when one is created.
#pragma once

#include "Applets/Quarn/PersonalizationProfile.h"
#include "Applets/Quarn/QuarnSettings.h"

namespace vk::AuthenticationObjects {

// File identifiers, which serve as access conditions too.
constexpr uint16_t kBuiltinPin = 0x01;
constexpr uint16_t kInternalPin = 0x02;
constexpr uint16_t kSo = 0x10;
constexpr uint16_t kUserPin = 0x20;
constexpr uint16_t kBiometric = 0x23;
constexpr uint16_t kPinOrFinger = 0x24;
constexpr uint16_t kPinAndFinger = 0x25;
constexpr uint16_t kSoOrUser = 0x30;
constexpr uint16_t kSoUserOrInternal = 0x32;
constexpr uint16_t kSoOrUserPin = 0x35;

// Fails with CKR_PIN_LEN_RANGE unless a login could present the secret.
void CheckPinLength(ByteView pin);
void CheckSoSecret(const PersonalizationData& profile, ByteView secret);

// A PIN, or a key when the profile asks for challenge and response.
void CreateSo(QuarnAPDU& apdu, const PersonalizationData& profile, ByteView secret);
void CreateUserPin(QuarnAPDU& apdu, const PersonalizationData& profile, ByteView pin);
void CreateInternalPin(QuarnAPDU& apdu, ByteView pin);
void CreateBiometric(QuarnAPDU& apdu, const QuarnSettings::MatcherData& matcher, uint8_t remainingTries,
                     uint8_t maxTries);
// The one that stands for the user, if the PIN type needs it, and those that take the SO in too.
void CreateUserComposite(QuarnAPDU& apdu, uint32_t userPinType);
void CreateSharedComposites(QuarnAPDU& apdu, uint32_t userPinType);

// These two act on the biometric object, which must be the current file.
void EnrollFinger(QuarnAPDU& apdu, uint8_t index, ByteView publicData, ByteView referenceData, ByteView matcherName);
void DelistFingers(QuarnAPDU& apdu, ByteView indexes);

// The finger with which the biometric object is created, only to be delisted at once.
constexpr uint8_t kPlaceholderFinger = 4;
// With its terminator.
ByteView MatcherName();

} // namespace vk::AuthenticationObjects
