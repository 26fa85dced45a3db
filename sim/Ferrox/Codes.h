// The FX1 applet speaks PKCS#11: its return values, and the attributes that it looks at.
#pragma once

#include "sim/Ferrox/FerroxApplet.h"

namespace sim::fx1 {

// A return value travels as 6D xx, or as 6E xx from 0x100 on.
namespace rv {
constexpr uint16_t kArgumentsBad = 0x6D07;
constexpr uint16_t kAttributeReadOnly = 0x6D10;
constexpr uint16_t kAttributeTypeInvalid = 0x6D12;
constexpr uint16_t kAttributeValueInvalid = 0x6D13;
constexpr uint16_t kDataLenRange = 0x6D21;
constexpr uint16_t kDeviceMemory = 0x6D31;
constexpr uint16_t kKeyHandleInvalid = 0x6D60;
constexpr uint16_t kKeyTypeInconsistent = 0x6D63;
constexpr uint16_t kKeyFunctionNotPermitted = 0x6D68;
constexpr uint16_t kMechanismParamInvalid = 0x6D71;
constexpr uint16_t kObjectHandleInvalid = 0x6D82;
constexpr uint16_t kOperationNotInitialized = 0x6D91;
constexpr uint16_t kPinIncorrect = 0x6DA0;
constexpr uint16_t kPinLenRange = 0x6DA2;
constexpr uint16_t kPinLocked = 0x6DA4;
constexpr uint16_t kSignatureInvalid = 0x6DC0;
constexpr uint16_t kUserNotLoggedIn = 0x6E01;
constexpr uint16_t kUserPinNotInitialized = 0x6E02;
constexpr uint16_t kUserTypeInvalid = 0x6E03;
} // namespace rv

namespace attribute {
constexpr uint32_t kClass = 0x000;
constexpr uint32_t kToken = 0x001;
constexpr uint32_t kPrivate = 0x002;
constexpr uint32_t kValue = 0x011;
constexpr uint32_t kSensitive = 0x103;
constexpr uint32_t kUnwrap = 0x107;
constexpr uint32_t kSign = 0x108;
constexpr uint32_t kValueLength = 0x161;
constexpr uint32_t kExtractable = 0x162;
constexpr uint32_t kNeverExtractable = 0x164;
constexpr uint32_t kAlwaysSensitive = 0x165;
constexpr uint32_t kModifiable = 0x170;
constexpr uint32_t kParameterSet = 0xC4321001;
} // namespace attribute

inline bool IsTrue(const Object& object, uint32_t type)
{
    const auto found = object.attributes.find(type);
    return found != object.attributes.end() && !found->second.empty() && found->second.front() != 0;
}

} // namespace sim::fx1
