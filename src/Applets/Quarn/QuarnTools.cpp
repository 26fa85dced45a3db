#include "Applets/Quarn/QuarnTools.h"

#include "Tools/ByteReader.h"

#include <cstdio>

namespace vk {

namespace {

constexpr uint8_t kLongLength = 0x80;
constexpr uint8_t kOneLengthByte = 0x81;
constexpr uint8_t kTwoLengthBytes = 0x82;
constexpr uint8_t kOperational = 0x04;

struct PinReference
{
    uint32_t userPinType;
    uint8_t reference;
};

constexpr PinReference kPinReferences[] = {{1, 0x20}, {3, 0x23}, {4, 0x24}, {5, 0x25}};

void RequireTlvBytes(const ByteReader& reader, size_t count)
{
    if (reader.Remaining() < count)
        throw std::runtime_error("tag not found");
}

size_t ReadTlvLength(ByteReader& reader)
{
    const uint8_t first = reader.ReadByte();
    if (first < kLongLength)
        return first;
    if (first != kOneLengthByte && first != kTwoLengthBytes)
        throw std::runtime_error("data too long");
    RequireTlvBytes(reader, first - kLongLength);
    return first == kOneLengthByte ? reader.ReadByte() : reader.ReadBigEndian16();
}

uint16_t ToWord(ByteView tagData)
{
    Require(tagData.size() == 2, CKR_GENERAL_ERROR);
    return ByteReader(tagData, CKR_GENERAL_ERROR).ReadBigEndian16();
}

// PINs, biometric objects and DES keys.
bool CountsTries(uint8_t algorithm)
{
    return algorithm == 0x00 || algorithm == 0x01 || algorithm == 0x10;
}

} // namespace

void AppendBerLength(size_t length, Bytes& output)
{
    if (length > UINT16_MAX) {
        Log("%s: data field exceeds tag maximum length: %ld\n", length);
        Raise(CKR_GENERAL_ERROR);
    }
    if (length > UINT8_MAX) {
        output.push_back(kTwoLengthBytes);
        output.push_back(static_cast<uint8_t>(length >> 8));
    } else if (length >= kLongLength) {
        output.push_back(kOneLengthByte);
    }
    output.push_back(static_cast<uint8_t>(length));
}

void AppendTlv(TlvObject& object, uint8_t tag, ByteView value)
{
    object.content.push_back(tag);
    AppendBerLength(value.size(), object.content);
    Append(object.content, value);
}

void AppendTlvByte(TlvObject& object, uint8_t tag, uint8_t value)
{
    AppendTlv(object, tag, std::array{value});
}

void AppendTlvWord(TlvObject& object, uint8_t tag, uint16_t value)
{
    AppendTlv(object, tag, BigEndian16(value));
}

Bytes SerializeTlvObject(const TlvObject& object)
{
    TlvObject outer;
    AppendTlv(outer, object.tag, object.content);
    return std::move(outer.content);
}

TlvObject MakeFcp(uint16_t fileId)
{
    TlvObject fcp{kTagFcp};
    AppendTlvByte(fcp, kTagLifeCycle, kOperational);
    AppendTlvWord(fcp, kTagFileId, fileId);
    return fcp;
}

Bytes FindTlvValue(ByteView data, uint8_t tag)
{
    ByteReader reader(data, CKR_GENERAL_ERROR);
    while (true) {
        RequireTlvBytes(reader, 2);
        const uint8_t found = reader.ReadByte();
        const size_t length = ReadTlvLength(reader);
        RequireTlvBytes(reader, length);
        const ByteView value = reader.Read(length);
        if (found == tag)
            return ToBytes(value);
    }
}

Bytes FindTlvValueOrEmpty(ByteView data, uint8_t tag)
{
    try {
        return FindTlvValue(data, tag);
    } catch (const std::runtime_error&) {
        return {};
    }
}

FileControlInfo ParseFcp(ByteView fcp)
{
    FileControlInfo info{};
    if (const Bytes size = FindTlvValueOrEmpty(fcp, kTagFileSize); !size.empty())
        info.size = ToWord(size);
    info.fileId = ToWord(FindTlvValue(fcp, kTagFileId));
    info.access = FindTlvValue(fcp, kTagObjectAccess);
    return info;
}

ObjectHeaderInfo ParseObjectHeader(ByteView fcp)
{
    const Bytes size = FindTlvValue(fcp, kTagFileSize);
    const Bytes header = FindTlvValue(fcp, kTagObjectHeader);

    ObjectHeaderInfo info{};
    info.size = ByteReader(size, CKR_GENERAL_ERROR).ReadBigEndian16();
    ByteReader reader(header, CKR_GENERAL_ERROR);
    info.objectClass = reader.ReadByte();
    info.usage = reader.ReadByte();
    info.algorithm = reader.ReadByte();
    info.options = reader.ReadByte();
    if (CountsTries(info.algorithm)) {
        const uint8_t tries = reader.ReadByte();
        info.remainingTries = tries >> 4;
        info.maxTries = tries & 0x0F;
    }
    return info;
}

Bytes BuildContainerFileName(uint8_t index, bool signature, bool exchange, bool certificate)
{
    if (!signature && !exchange) {
        Log("%s: CMappable object should have signature or exchange set to true\n");
        Raise(CKR_FUNCTION_FAILED);
    }
    char name[sizeof "kxc00"];
    std::snprintf(name, sizeof name, certificate ? "k%cc%02x" : "k%cs%x", exchange ? 'x' : 's', index);
    return ToBytes(AsBytes(name));
}

uint8_t PinTypeToPinReference(uint32_t userPinType)
{
    for (const PinReference& row : kPinReferences) {
        if (row.userPinType == userPinType)
            return row.reference;
    }
    Log("%s: Incorrect userPINType: %d\n", userPinType);
    Raise(CKR_GENERAL_ERROR);
}

Bytes StripStatusWord(ByteView response)
{
    if (response.size() < 2) {
        Log("%s: Incorrect R-APDU len (%d)\n", response.size());
        Raise(CKR_GENERAL_ERROR);
    }
    return ToBytes(response.first(response.size() - 2));
}

uint32_t BytesToUint32(ByteView data)
{
    Require(data.size() == sizeof(uint32_t), CKR_GENERAL_ERROR);
    return ByteReader(data, CKR_GENERAL_ERROR).ReadLittleEndian32();
}

} // namespace vk
