// Object identifiers as attributes and mechanism parameters carry them: DER, with the tag and the length.
#pragma once

#include "Tools/Bytes.h"

#include <algorithm>

namespace vk::OID {

using Entry = ByteView;

// The curves of GOST R 34.10-2001: 1.2.643.2.2.35.1 to 3, 1.2.643.2.2.36.0 and 1.
inline constexpr Entry kGostR3410CryptoProA = "06 07 2A 85 03 02 02 23 01"_hex;
inline constexpr Entry kGostR3410CryptoProB = "06 07 2A 85 03 02 02 23 02"_hex;
inline constexpr Entry kGostR3410CryptoProC = "06 07 2A 85 03 02 02 23 03"_hex;
inline constexpr Entry kGostR3410CryptoProXchA = "06 07 2A 85 03 02 02 24 00"_hex;
inline constexpr Entry kGostR3410CryptoProXchB = "06 07 2A 85 03 02 02 24 01"_hex;

inline constexpr Entry kGostR3410ParamSets[] = {
    kGostR3410CryptoProA, kGostR3410CryptoProB, kGostR3410CryptoProC, kGostR3410CryptoProXchA, kGostR3410CryptoProXchB,
};

// The digests: GOST R 34.11-94 with the CryptoPro set (1.2.643.2.2.30.1), GOST R 34.11-2012 (1.2.643.7.1.1.2.2).
inline constexpr Entry kGostR3411CryptoPro = "06 07 2A 85 03 02 02 1E 01"_hex;
inline constexpr Entry kGostR3411_2012_256 = "06 08 2A 85 03 07 01 01 02 02"_hex;

// The S-boxes of GOST 28147-89: 1.2.643.2.2.31.0 to 4 and 101, and 1.2.643.7.1.2.5.1.1.
inline constexpr Entry kGost28147Test = "06 07 2A 85 03 02 02 1F 00"_hex;
inline constexpr Entry kGost28147CryptoProA = "06 07 2A 85 03 02 02 1F 01"_hex;
inline constexpr Entry kGost28147CryptoProB = "06 07 2A 85 03 02 02 1F 02"_hex;
inline constexpr Entry kGost28147CryptoProC = "06 07 2A 85 03 02 02 1F 03"_hex;
inline constexpr Entry kGost28147CryptoProD = "06 07 2A 85 03 02 02 1F 04"_hex;
inline constexpr Entry kGost28147Set101 = "06 07 2A 85 03 02 02 1F 65"_hex;
// Set Z is known by these very bytes, whose length octet is 07 where DER would have 09.
inline constexpr Entry kGost28147Tc26Z = "06 07 2A 85 03 07 01 02 05 01 01"_hex;

inline bool IsEqual(Entry oid, ByteView data)
{
    return Equal(oid, data);
}

inline bool IsInList(std::span<const Entry> oids, ByteView data)
{
    return std::ranges::any_of(oids, [data](Entry oid) { return IsEqual(oid, data); });
}

} // namespace vk::OID
