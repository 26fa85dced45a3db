// What the FX2 applet keeps, and the status words with which it refuses.
#pragma once

#include "sim/Gost.h"

namespace sim::fx2 {

namespace status {
constexpr uint16_t kPinNotSet = 0x6701;
constexpr uint16_t kPinLength = 0x6702;
constexpr uint16_t kPinBlocked = 0x6703;
constexpr uint16_t kPinWrong = 0x6704;
constexpr uint16_t kLoginNeeded = 0x6705;
constexpr uint16_t kPukUnavailable = 0x6706;
constexpr uint16_t kWrongState = 0x6707;
constexpr uint16_t kNoSuchKey = 0x6708;
constexpr uint16_t kNoMemory = 0x6709;
constexpr uint16_t kBadSignature = 0x670A;
constexpr uint16_t kDataLength = 0x670B;
constexpr uint16_t kNoSuchPin = 0x670C;
constexpr uint16_t kWrongKeyKind = 0x670D;
constexpr uint16_t kAccessDenied = 0x670E;
constexpr uint16_t kNoKeySlot = 0x6711;
constexpr uint16_t kFileExists = 0x6713;
constexpr uint16_t kNoSuchFile = 0x6714;
constexpr uint16_t kOutsideFile = 0x6715;
constexpr uint16_t kChannelNeeded = 0x671A;
constexpr uint16_t kPinExpired = 0x671F;
constexpr uint16_t kBadProtection = 0x6721;
} // namespace status

constexpr gost::Curve kCurve = gost::Curve::A;
constexpr gost::SBox kSBox = gost::SBox::Z;

enum class PinId : uint8_t
{
    So = 1,
    User,
    Signature,
    Puk
};

struct Pin
{
    static constexpr uint8_t kMustChange = 0x10; // the one bit of the policy that the card acts on

    Bytes value{}; // empty: not initialised
    uint8_t maxTries = 10;
    uint8_t failedTries = 0;
    uint8_t policy = 0;
};

struct File
{
    Bytes data{};
    uint16_t access = 0x1BF;
    uint8_t type = 1;
    size_t allocated = 0; // what the file goes on occupying after a shorter rewrite
};

enum class KeyKind : uint8_t
{
    Public = 1,
    Secret,
    Pair
};

// In the card's byte order (see Gost.h).
struct CardKey
{
    KeyKind kind = KeyKind::Pair;
    gost::Edition edition = gost::Edition::R2001;
    Bytes secret{};
    Bytes point{};
    bool needsSignaturePin = false;
};

} // namespace sim::fx2
