// Where the PKI applet keeps its files.
#pragma once

#include "Tools/Bytes.h"

namespace vk::WellKnownPaths {

inline constexpr ByteView kMasterFile = "3F 00"_hex;

// Authentication objects. The built-in PIN is on every card, so it also shows whether the applet is selected.
inline constexpr ByteView kBuiltinPin = "3F 00 00 01"_hex;
inline constexpr ByteView kSoObject = "3F 00 00 10"_hex;
inline constexpr ByteView kUserPin = "3F 00 00 20"_hex;
inline constexpr ByteView kBiometricObject = "3F 00 00 23"_hex;

inline constexpr ByteView kPkcs11Directory = "3F 00 30 00"_hex;
inline constexpr ByteView kTokenInfo = "3F 00 30 00 C0 00"_hex;
inline constexpr ByteView kPublicDirectory = "3F 00 30 00 30 01"_hex;
inline constexpr ByteView kPrivateDirectory = "3F 00 30 00 30 02"_hex;

// What a minidriver reads.
inline constexpr ByteView kContainerMap = "3F 00 30 00 30 01 86 7F"_hex;
inline constexpr ByteView kMinidriverDirectory = "3F 00 30 00 30 03"_hex;
inline constexpr ByteView kCardId = "3F 00 30 00 30 03 40 00"_hex;
inline constexpr ByteView kCacheFile = "3F 00 30 00 30 03 40 01"_hex;
inline constexpr ByteView kCardApps = "3F 00 30 00 30 03 40 02"_hex;

} // namespace vk::WellKnownPaths
