// The files of the Quarn applet and the conditions that guard them.
#pragma once

#include "sim/Apdu.h"

#include <map>

namespace sim::quarn {

// The authentication objects, all directly under the master file. An access condition names one by its identifier.
namespace id {
constexpr uint16_t kBuiltinPin = 0x0001;
constexpr uint16_t kSo = 0x0010;
constexpr uint16_t kUserPin = 0x0020;
constexpr uint16_t kBiometric = 0x0023;
} // namespace id

constexpr uint16_t kAlways = 0x0000;
constexpr uint16_t kNever = 0x00FF;

// As P1 of CREATE FILE names it. An object is a PIN, a key, a set of fingerprints or a combination of other objects.
enum class FileType : uint8_t
{
    Elementary = 0x01,
    Object = 0x08,
    Dedicated = 0x38
};

enum class ObjectKind
{
    None,
    Pin,
    Biometric,
    Composite,
    SecretKey,
    RsaKey,
    EcKey
};

enum class Right
{
    Read, // of a dedicated file: its listing; of an object: its public part
    Write,
    Delete,
    CreateElementary,
    CreateObject,
    CreateDedicated,
    Generate,
    Unblock,
    Use
};

// By the tags under which CREATE FILE brings them. RSA: 90 e, 91 n, 92 d, 93 p q, 94 dp dq qinv.
// EC: 90 a, 91 b, 92 p, 93 G, 94 h, 95 n, 96 private value, 97 public point.
using KeyParts = std::map<uint8_t, Bytes>;

struct Finger
{
    Bytes publicData; // tag 81
    Bytes reference;  // tag 82
    Bytes matcher;    // tag 84
};

struct File
{
    ObjectKind Kind() const;
    uint16_t Condition(Right right) const;
    // The template 62 that SELECT returns.
    Bytes ControlParameters(uint16_t fileId) const;
    Bytes Encode() const;
    size_t MemoryUsed() const;

    FileType type = FileType::Elementary;
    Bytes name;   // tag 84
    Bytes access; // tag 86
    Bytes data;   // the contents; of an object its PIN, secret key or combination

    // Objects only.
    Bytes header;      // tag 85 as it was given
    uint16_t size = 0; // tag 80 as it was given
    uint8_t triesLeft = 0;
    uint8_t maxTries = 0;
    KeyParts key;
    std::map<uint8_t, Finger> fingers;
};

// By path, which starts with 3F 00.
using Files = std::map<Bytes, File>;

Bytes MasterPath();
Bytes ChildPath(ByteView parent, uint16_t fileId);

} // namespace sim::quarn
