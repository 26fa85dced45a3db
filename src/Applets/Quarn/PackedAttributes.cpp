// Header: format, the file identifier with its high byte twice, the size without the stamp, the number of records.
// Record: type (2 bytes), flags, length (2), value, and FF bytes up to the attribute's reserved length.
// Numbers are big-endian, except for the stamp and for the CK_ULONG values.
#include "Applets/Quarn/PackedAttributes.h"

#include "Software/SWDigestFactory.h"
#include "Tools/ByteReader.h"
#include "Tools/CompressionWrapper.h"
#include "Tools/Functions.h"

#include <algorithm>

namespace vk {

namespace {

constexpr size_t PACKED_HEADER_SIZE = 7;
constexpr size_t HASH_LENGTH = 20;
constexpr size_t kRecordHeaderSize = 5;
constexpr uint8_t kPadding = 0xFF;
constexpr CK_OBJECT_CLASS kNoClass = 0xFFFFFFFF;
constexpr uint16_t kCardVendorBit = 0x8000;

struct StorageRule
{
    CK_ATTRIBUTE_TYPE type;
    size_t reservedLength; // room in which the value can change without the file changing its size
    uint8_t flags;
};

constexpr StorageRule kCertificateRules[] = {
    {CKA_TRUSTED, 0, 0x50},
    {CKA_SUBJECT, 99, 0x00},
};

// clang-format off
constexpr StorageRule kCommonRules[] = {
    {CKA_LABEL,            64, 0x10},
    {CKA_APPLICATION,      32, 0x10},
    {CKA_VALUE,             0, 0x10},
    {CKA_OBJECT_ID,         8, 0x10},
    {0x17,                 24, 0x01},
    {CKA_CERTIFICATE_TYPE,  4, 0x00},
    {CKA_ISSUER,           64, 0x10},
    {CKA_SERIAL_NUMBER,    16, 0x10},
    {CKA_TRUSTED,           0, 0x32},
    {CKA_SUBJECT,          32, 0x10},
    {CKA_ID,               32, 0x10},
    {CKA_SENSITIVE,         0, 0x30},
    {CKA_DECRYPT,           0, 0x50},
    {CKA_UNWRAP,            0, 0x50},
    {CKA_SIGN,              0, 0x50},
    {CKA_SIGN_RECOVER,      0, 0x50},
    {CKA_DERIVE,            0, 0x10},
    {CKA_START_DATE,        8, 0x10},
    {CKA_END_DATE,          8, 0x10},
    {CKA_EXTRACTABLE,       0, 0x50},
    {CKA_VK_OBJECT_HASH,    0, 0x10},
};
// clang-format on

StorageRule GetAttributeStorageRule(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type)
{
    for (const StorageRule& rule : kCertificateRules) {
        if (objectClass == CKO_CERTIFICATE && rule.type == type)
            return rule;
    }
    for (const StorageRule& rule : kCommonRules) {
        if (rule.type == type)
            return rule;
    }
    return {type, 0, 0x00};
}

uint16_t HostTypeToCardType(CK_ATTRIBUTE_TYPE type)
{
    return static_cast<uint16_t>(type & CKA_VENDOR_DEFINED ? type | kCardVendorBit : type);
}

CK_ATTRIBUTE_TYPE CardTypeToHostType(uint16_t type)
{
    const bool vendor = type >= kCardVendorBit && type != CKA_COMPRESSED;
    return vendor ? CKA_VENDOR_DEFINED | (type - kCardVendorBit) : type;
}

bool IsValueCompressed(const AttributeList& attributes, CK_OBJECT_CLASS objectClass)
{
    return (objectClass == CKO_DATA || objectClass == CKO_CERTIFICATE) && attributes.HasAttribute(CKA_VALUE) &&
           attributes.GetAttributeBoolOrDefault(CKA_COMPRESSED, false);
}

void RemoveKeyMaterial(AttributeList& attributes, CK_OBJECT_CLASS objectClass)
{
    for (const CK_ATTRIBUTE_TYPE type : {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        attributes.RemoveAttribute(type);
    if (!attributes.GetAttributeBoolOrDefault(CKA_SENSITIVE, false))
        return;
    attributes.RemoveAttribute(CKA_PRIVATE_EXPONENT);
    if (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY)
        attributes.RemoveAttribute(CKA_VALUE);
}

void AppendRecord(Bytes& records, CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type, ByteView value)
{
    const uint16_t cardType = HostTypeToCardType(type);
    Require(CardTypeToHostType(cardType) == type, CKR_TEMPLATE_INCONSISTENT);

    const StorageRule rule = GetAttributeStorageRule(objectClass, type);
    Append(records, BigEndian16(cardType));
    records.push_back(rule.flags);
    Append(records, BigEndian16(value.size()));
    Append(records, value);
    if (value.size() < rule.reservedLength)
        records.insert(records.end(), rule.reservedLength - value.size(), kPadding);
}

// The hash comes first, and is zero for now.
Bytes PackRecords(const AttributeList& attributes, CK_OBJECT_CLASS objectClass)
{
    Bytes records;
    if (const Bytes* hash = attributes.FindAttribute(CKA_VK_OBJECT_HASH)) {
        Require(hash->size() == HASH_LENGTH, CKR_ATTRIBUTE_VALUE_INVALID);
        AppendRecord(records, objectClass, CKA_VK_OBJECT_HASH, Bytes(HASH_LENGTH));
    }
    for (const auto& [type, value] : attributes) {
        if (type != CKA_VK_OBJECT_HASH)
            AppendRecord(records, objectClass, type, value);
    }
    return records;
}

void FillInHash(Bytes& file)
{
    const Bytes digest = SWDigestFactory::Digest({CKM_SHA_1}, file);
    Assert(digest.size() == HASH_LENGTH, "digest.size() == HASH_LENGTH");
    CopyTo(MutableByteView(file).subspan(PACKED_HEADER_SIZE + kRecordHeaderSize), digest);
}

class RecordReader
{
public:
    explicit RecordReader(ByteView file) : m_Reader(file, CKR_GENERAL_ERROR), m_Size(file.size()) {}

    AttributeList ReadAll()
    {
        if (m_Size < PACKED_HEADER_SIZE) {
            Log("%s: Invalid attribute format #1. size = %ld\n", m_Size);
            Raise(CKR_GENERAL_ERROR);
        }
        AttributeList attributes;
        for (size_t count = m_Reader.Skip(PACKED_HEADER_SIZE - 1).ReadByte(); count > 0; --count)
            ReadRecord(attributes);
        Expect(m_Reader.Remaining() == kStampSize, "%s: Invalid attribute format #2. pos = %d, size = %ld\n");
        return attributes;
    }

private:
    void ReadRecord(AttributeList& attributes)
    {
        Expect(m_Reader.Remaining() >= 2, "%s: index is out of range #1. pos = %d, size = %d\n");
        const CK_ATTRIBUTE_TYPE type = CardTypeToHostType(m_Reader.ReadBigEndian16());
        Expect(m_Reader.Remaining() >= 1, "%s: index is out of range #2. pos = %d, size = %ld\n");
        m_Reader.Skip(1); // The flags are for the card.
        Expect(m_Reader.Remaining() >= 2, "%s: index is out of range #3. pos = %d, size = %ld\n");
        const size_t length = m_Reader.ReadBigEndian16();
        Expect(m_Reader.Remaining() >= length, "%s: index is out of range #4. pos = %d, size = %ld\n");
        const ByteView value = m_Reader.Read(length);

        attributes.SetAttribute(type, value);
        if (type == CKA_CLASS && (length == 4 || length == 8))
            m_Class = ByteReader(value, CKR_GENERAL_ERROR).ReadLittleEndian32();
        SkipPadding(length, GetAttributeStorageRule(m_Class, type).reservedLength);
    }

    void SkipPadding(size_t length, size_t reservedLength)
    {
        for (; length < reservedLength && !m_Reader.AtEnd() && m_Reader.PeekByte() == kPadding; ++length)
            m_Reader.Skip(1);
    }

    void Expect(bool condition, LogFormat complaint) const
    {
        if (condition)
            return;
        Log(complaint, m_Size - m_Reader.Remaining(), m_Size);
        Raise(CKR_GENERAL_ERROR, complaint.position);
    }

    ByteReader m_Reader;
    size_t m_Size;
    CK_OBJECT_CLASS m_Class = CKO_DATA;
};

} // namespace

bool CheckAttributeTypes(const AttributeList& attributes)
{
    constexpr CK_ATTRIBUTE_TYPE kStorableBits = CKA_VENDOR_DEFINED | 0x0FFF;
    bool storable = true;
    for (const auto& [type, value] : attributes) {
        if (type != CKA_COMPRESSED && (type & ~kStorableBits)) {
            Log("%s: Attribute type value 0x%X not supproted\n", type);
            storable = false;
        }
    }
    return storable;
}

Bytes PackAttributes(const AttributeList& attributes, uint8_t format, uint16_t fileId, uint32_t stamp, bool raw)
{
    const CK_OBJECT_CLASS objectClass = raw ? kNoClass : attributes.GetAttributeLong(CKA_CLASS);
    AttributeList stored = ULongAttributesToStorage(attributes);
    RemoveKeyMaterial(stored, objectClass);
    if (IsValueCompressed(stored, objectClass))
        stored.SetAttribute(CKA_VALUE, CompressionWrapper::Compress(stored.GetAttribute(CKA_VALUE)));
    Require(stored.size() <= UINT8_MAX, CKR_TEMPLATE_INCONSISTENT);

    const Bytes records = PackRecords(stored, objectClass);
    const size_t packedSize = PACKED_HEADER_SIZE + records.size();
    Require(packedSize <= UINT16_MAX, CKR_DATA_LEN_RANGE);

    const auto id = BigEndian16(fileId);
    const std::array start{format, id.front()};
    const std::array count{static_cast<uint8_t>(stored.size())};
    Bytes file = Concat({start, id, BigEndian16(packedSize), count, records, LittleEndian32(stamp)});
    if (stored.HasAttribute(CKA_VK_OBJECT_HASH))
        FillInHash(file);
    return file;
}

AttributeList UnpackAttributes(ByteView file)
{
    AttributeList attributes = RecordReader(file).ReadAll();
    Log("%s: Converting long values...\n");
    ULongAttributesFromStorage(attributes);

    if (IsValueCompressed(attributes, attributes.GetAttributeLong(CKA_CLASS))) {
        Log("%s: Uncompressing CKA_VALUE value\n");
        attributes.SetAttribute(CKA_VALUE, CompressionWrapper::Decompress(attributes.GetAttribute(CKA_VALUE)));
    }
    return attributes;
}

} // namespace vk
