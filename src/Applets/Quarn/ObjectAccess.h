// The security attributes in the control parameters of a file.
#pragma once

#include "Tools/Bytes.h"

namespace vk {

// Any other condition is the low byte of the identifier of the authentication object that grants the operation.
constexpr uint16_t kAccessAlways = 0x00;
constexpr uint16_t kAccessNever = 0xFF;

// Who may do what with a file: the value of kTagObjectAccess.
class ObjectAccess
{
public:
    // An elementary file has four conditions, a dedicated file six, a PIN or key file seven.
    constexpr ObjectAccess(uint16_t c0, uint16_t c1, uint16_t c2, uint16_t c3, uint16_t c4 = 0, uint16_t c5 = 0,
                           uint16_t c6 = 0)
        : m_Conditions{c0, c1, c2, c3, c4, c5, c6}
    {
    }

    static ObjectAccess FromDedicatedFileBytes(ByteView data);

    uint16_t GetCondition(size_t number) const { return m_Conditions.at(number); }

    Bytes ToElementaryFileBytes() const;
    Bytes ToDedicatedFileBytes() const;
    Bytes ToKeyFileBytes() const;

private:
    Bytes Encode(std::span<const size_t> order) const;

    std::array<uint16_t, 7> m_Conditions;
};

using PinPolicyRecord = std::array<uint8_t, 9>;

// What a PIN or key file is: the value of kTagObjectHeader.
class ObjectHeader
{
public:
    // `kind` is four bytes: class, usage, algorithm and options. The last argument makes it the header of a
    // biometric object or of a PIN.
    ObjectHeader(ByteView kind, uint8_t remainingTries, uint8_t maxTries);
    ObjectHeader(ByteView kind, uint8_t remainingTries, uint8_t maxTries, uint8_t biometricExtra);
    ObjectHeader(ByteView kind, uint8_t remainingTries, uint8_t maxTries, const PinPolicyRecord& policy);

    const Bytes& ToBytes() const { return m_Bytes; }

private:
    Bytes m_Bytes;
};

} // namespace vk
