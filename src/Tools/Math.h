// The big-number calculations that a card cannot do. Numbers are unsigned and big-endian; results have no leading
// zeros. An empty input fails with CKR_HOST_MEMORY, and a calculation without a result with CKR_FUNCTION_FAILED.
#pragma once

#include "Tools/Bytes.h"

#include <optional>
#include <utility>

namespace vk {

// a^exponent and b^exponent, for a secret exponent.
std::pair<Bytes, Bytes> BnModExpPair(ByteView a, ByteView modulus, ByteView b, ByteView exponent);
// a^exponent, for a public exponent; nothing when it cannot be calculated.
std::optional<Bytes> BnModExp(ByteView a, ByteView exponent, ByteView modulus);

// From 02 or 03 and X to 04, X and Y, on the curve y^2 = x^3 + ax + b over the prime p.
Bytes BnDecompressPoint(ByteView a, ByteView b, ByteView p, ByteView point);

Bytes BnModInverse(ByteView a, ByteView modulus);
Bytes BnMod(ByteView a, ByteView modulus);
// The magnitude of a - b.
Bytes BnSub(ByteView a, ByteView b);

} // namespace vk
