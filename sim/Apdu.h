// Commands, answers and status words as a card sees them.
#pragma once

#include "sim/Bytes.h"

#include <utility>

namespace sim {

namespace sw {
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kMoreData = 0x6100;  // plus the number of bytes waiting
constexpr uint16_t kTriesLeft = 0x63C0; // plus their number
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kNotSupported = 0x6A81;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kNoSpace = 0x6A84;
constexpr uint16_t kWrongParameters = 0x6A86;
constexpr uint16_t kDataNotFound = 0x6A88;
constexpr uint16_t kWrongLe = 0x6C00; // plus the right one
constexpr uint16_t kUnknownInstruction = 0x6D00;
constexpr uint16_t kUnknownClass = 0x6E00;
constexpr uint16_t kInternalError = 0x6F00;
} // namespace sw

// Thrown anywhere below Applet::Process; the card answers with the status word.
struct Refusal
{
    uint16_t status;
};

[[noreturn]] inline void Refuse(uint16_t status)
{
    throw Refusal{status};
}

inline void Require(bool condition, uint16_t status)
{
    if (!condition)
        Refuse(status);
}

enum class Protocol
{
    T0,
    T1
};

// Who composed a command: the computer, or the reader itself (around a PIN from its keypad, say).
enum class Origin
{
    Host,
    Reader
};

struct Command
{
    // Takes the short and the extended forms. Refuses fewer than four bytes with 67 00.
    static Command Parse(ByteView bytes);

    uint16_t P1P2() const { return static_cast<uint16_t>(p1 << 8 | p2); }
    // Also true for the filler 01 01 that the host appends to a bare header.
    bool HasNoData() const { return data.empty() || (data.size() == 1 && data.front() == 1); }

    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    Bytes data;
    std::optional<size_t> le; // 00 reads as 256, 00 00 as 65536
    bool extended = false;
    bool wellFormed = true; // when the lengths do not add up, `data` is all that follows the fifth byte
    Bytes raw;
    Protocol protocol = Protocol::T1;
    Origin origin = Origin::Host;
};

// How the card hands an answer's data to the reader.
enum class Delivery
{
    ByProtocol, // T=1: at once. T=0: 61 xx after a command with data, 6C xx after a wrong Le
    Chained,    // as ByProtocol, but on T=1 too at most 256 bytes at a time, with 61 xx for the rest
    AsIs        // data and status word untouched: for an applet that does its own chaining
};

struct Answer
{
    Answer() = default;
    Answer(uint16_t word) : status(word) {}
    Answer(Bytes bytes, uint16_t word = sw::kOk, Delivery how = Delivery::ByProtocol)
        : data(std::move(bytes)), status(word), delivery(how)
    {
    }

    static Answer Parse(ByteView bytes);
    Bytes Encode() const { return Join(data, BigEndian(status, 2)); }

    Bytes data;
    uint16_t status = sw::kOk;
    Delivery delivery = Delivery::ByProtocol;
};

} // namespace sim
