/*
 * Turns access conditions and object headers into the bytes of a file's control parameters.
 * Callers number the conditions in one way, and an order table for each kind of file says which
 * number goes in each place.
 */
#include "Applets/Quarn/ObjectAccess.h"

#include "Tools/ByteReader.h"

namespace vk {

namespace {

// The order in which each kind of file keeps its conditions.
constexpr size_t kElementaryFileOrder[] = {2, 3, 0, 1};
constexpr size_t kDedicatedFileOrder[] = {3, 2, 1, 5, 0, 4};
constexpr size_t kKeyFileOrder[] = {4, 1, 0, 2, 3, 5, 6};

} // namespace

ObjectAccess ObjectAccess::FromDedicatedFileBytes(ByteView data)
{
    // Six conditions of two bytes each. The seventh has no place in this form and stays 0.
    Require(data.size() == 12, CKR_GENERAL_ERROR);
    ObjectAccess access(0, 0, 0, 0);
    ByteReader reader(data, CKR_GENERAL_ERROR);
    for (const size_t number : kDedicatedFileOrder)
        access.m_Conditions[number] = reader.ReadBigEndian16();
    return access;
}

Bytes ObjectAccess::ToElementaryFileBytes() const
{
    return Encode(kElementaryFileOrder);
}

Bytes ObjectAccess::ToDedicatedFileBytes() const
{
    return Encode(kDedicatedFileOrder);
}

Bytes ObjectAccess::ToKeyFileBytes() const
{
    return Encode(kKeyFileOrder);
}

// With the order {2, 3, 0, 1}, the eight bytes hold conditions 2, 3, 0 and 1, each with its high
// byte first.
Bytes ObjectAccess::Encode(std::span<const size_t> order) const
{
    Bytes bytes;
    for (const size_t number : order)
        Append(bytes, BigEndian16(m_Conditions[number]));
    return bytes;
}

ObjectHeader::ObjectHeader(ByteView kind, uint8_t remainingTries, uint8_t maxTries) : m_Bytes(vk::ToBytes(kind))
{
    // Both counts share one byte, so each must be below 16: 3 tries left of 10 give 0x3A.
    m_Bytes.push_back(static_cast<uint8_t>(remainingTries << 4 | maxTries));
}

ObjectHeader::ObjectHeader(ByteView kind, uint8_t remainingTries, uint8_t maxTries, uint8_t biometricExtra)
    : ObjectHeader(kind, remainingTries, maxTries)
{
    // A zero adds no byte, which leaves the same header as the constructor without this argument.
    if (biometricExtra != 0)
        m_Bytes.push_back(biometricExtra);
}

ObjectHeader::ObjectHeader(ByteView kind, uint8_t remainingTries, uint8_t maxTries, const PinPolicyRecord& policy)
    : ObjectHeader(kind, remainingTries, maxTries)
{
    Append(m_Bytes, policy);
}

} // namespace vk
