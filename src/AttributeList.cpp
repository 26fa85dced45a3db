#include "AttributeList.h"

#include "Tools/ByteReader.h"
#include "Tools/Functions.h"

#include <algorithm>

namespace vk {
namespace {

// No buffer is this long. Such a length is a mistake, most often a CK_UNAVAILABLE_INFORMATION left in a template.
constexpr CK_ULONG kMaxValueLength = 0x7FFFFFFF;

// Ends the copying of a template that contains itself.
constexpr int kMaxTemplateDepth = 8;

// A template inside a list is this mark and then, for each attribute, its type, its length (32 bits each,
// little-endian) and its value as a card would store it. The mark tells it from a raw array of CK_ATTRIBUTE records.
constexpr ByteView kTemplateMark = "54 50 4C 01"_hex;

Bytes EncodeTemplate(const AttributeList& attributes)
{
    Bytes encoded = ToBytes(kTemplateMark);
    for (const auto& [type, value] : ULongAttributesToStorage(attributes)) {
        Append(encoded, LittleEndian32(static_cast<uint32_t>(type)));
        Append(encoded, LittleEndian32(static_cast<uint32_t>(value.size())));
        Append(encoded, value);
    }
    return encoded;
}

AttributeList DecodeTemplate(ByteView encoded)
{
    ByteReader reader(encoded, CKR_ATTRIBUTE_VALUE_INVALID);
    Require(Equal(reader.Read(kTemplateMark.size()), kTemplateMark), CKR_ATTRIBUTE_VALUE_INVALID);

    AttributeList attributes;
    while (!reader.AtEnd()) {
        const CK_ATTRIBUTE_TYPE type = reader.ReadLittleEndian32();
        attributes.SetAttribute(type, reader.Read(reader.ReadLittleEndian32()));
    }
    ULongAttributesFromStorage(attributes);
    return attributes;
}

ByteView ValueOf(const CK_ATTRIBUTE& record)
{
    if (record.ulValueLen == 0)
        return {};
    if (!record.pValue) {
        Log("%s: NULL value with non zero length\n");
        Raise(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    Require(record.ulValueLen <= kMaxValueLength, CKR_ATTRIBUTE_VALUE_INVALID);
    return {static_cast<const uint8_t*>(record.pValue), record.ulValueLen};
}

AttributeList CopyTemplate(const void* records, size_t count, int depth)
{
    AttributeList attributes;
    for (size_t i = 0; i < count; ++i) {
        const auto record = ReadRecord<CK_ATTRIBUTE>(static_cast<const uint8_t*>(records) + i * sizeof(CK_ATTRIBUTE));
        const ByteView value = ValueOf(record);
        if (attributes.HasAttribute(record.type)) {
            Log("%s: Cannot add attribute to map: 0x%X\n", record.type);
            Raise(CKR_GENERAL_ERROR);
        }

        if (IsTemplateAttribute(record.type) && !value.empty()) {
            Require(depth < kMaxTemplateDepth && value.size() % sizeof record == 0, CKR_ATTRIBUTE_VALUE_INVALID);
            const AttributeList inner = CopyTemplate(value.data(), value.size() / sizeof record, depth + 1);
            attributes.SetAttribute(record.type, EncodeTemplate(inner));
        } else {
            attributes.SetAttribute(record.type, value);
        }
    }
    return attributes;
}

} // namespace

bool BytesToBool(ByteView value)
{
    if (value.size() != sizeof(CK_BBOOL)) {
        Log("%s: Bool value size %d not equal desired value size %d\n", value.size(), sizeof(CK_BBOOL));
        Raise(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    return value.front() == CK_TRUE;
}

CK_ULONG BytesToLong(ByteView value)
{
    if (value.size() != sizeof(CK_ULONG)) {
        Log("%s: Long value size %d not equal desired value size %d\n", value.size(), sizeof(CK_ULONG));
        Raise(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    return ReadRecord<CK_ULONG>(value.data());
}

Bytes BoolToBytes(bool value)
{
    return {static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)};
}

Bytes LongToBytes(CK_ULONG value)
{
    Bytes bytes(sizeof value);
    WriteRecord(bytes.data(), value);
    return bytes;
}

bool IsTemplateAttribute(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE;
}

AttributeList::AttributeList(const CK_ATTRIBUTE* pAttributes, CK_ULONG count)
{
    Assert(pAttributes, "pAttribues");
    *this = CopyTemplate(pAttributes, count, 0);
}

void AttributeList::Merge(const AttributeList& other)
{
    for (const auto& [type, value] : other)
        SetAttribute(type, value);
}

bool AttributeList::Contains(const AttributeList& other) const
{
    return std::ranges::all_of(other.m_Attributes, [this](const auto& wanted) {
        const Bytes* value = FindAttribute(wanted.first);
        return value && *value == wanted.second;
    });
}

void AttributeList::Clear()
{
    m_Attributes.clear();
}

std::vector<CK_ATTRIBUTE> AttributeList::ToTemplate() const
{
    std::vector<CK_ATTRIBUTE> records;
    records.reserve(size());
    for (const auto& [type, value] : m_Attributes) {
        void* pValue = value.empty() ? nullptr : const_cast<uint8_t*>(value.data());
        records.push_back({type, pValue, static_cast<CK_ULONG>(value.size())});
    }
    return records;
}

bool AttributeList::HasAttribute(CK_ATTRIBUTE_TYPE type) const
{
    return m_Attributes.contains(type);
}

bool AttributeList::HasAttributeBool(CK_ATTRIBUTE_TYPE type, bool value) const
{
    const Bytes* stored = FindAttribute(type);
    return stored && BytesToBool(*stored) == value;
}

bool AttributeList::HasAttributeLong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) const
{
    try {
        const Bytes* stored = FindAttribute(type);
        return stored && BytesToLong(*stored) == value;
    } catch (const Error&) {
        Log("%s: HasAttributeLong with type 0x%X\n", type);
        throw;
    }
}

const Bytes* AttributeList::FindAttribute(CK_ATTRIBUTE_TYPE type) const
{
    const auto found = m_Attributes.find(type);
    return found == m_Attributes.end() ? nullptr : &found->second;
}

const Bytes& AttributeList::GetAttribute(CK_ATTRIBUTE_TYPE type, bool mustExist) const
{
    if (const Bytes* value = FindAttribute(type))
        return *value;
    if (mustExist) {
        Log("%s: Attribute not found: 0x%X\n", type);
        Raise(CKR_ATTRIBUTE_TYPE_INVALID);
    }
    static const Bytes kEmptyValue;
    return kEmptyValue;
}

bool AttributeList::GetAttributeBool(CK_ATTRIBUTE_TYPE type) const
{
    if (const Bytes* value = FindAttribute(type))
        return BytesToBool(*value);
    Log("%s: Bool attribute not found: 0x%X\n", type);
    Raise(CKR_ATTRIBUTE_TYPE_INVALID);
}

bool AttributeList::GetAttributeBoolOrDefault(CK_ATTRIBUTE_TYPE type, bool defaultValue) const
{
    const Bytes* value = FindAttribute(type);
    return value ? BytesToBool(*value) : defaultValue;
}

CK_ULONG AttributeList::GetAttributeLong(CK_ATTRIBUTE_TYPE type) const
{
    try {
        if (const Bytes* value = FindAttribute(type))
            return BytesToLong(*value);
        Log("%s: Long attribute not found: 0x%X\n", type);
        Raise(CKR_ATTRIBUTE_TYPE_INVALID);
    } catch (const Error&) {
        Log("%s: GetAttributeLong with type 0x%X\n", type);
        throw;
    }
}

std::optional<AttributeList> AttributeList::GetTemplateAttribute(CK_ATTRIBUTE_TYPE type) const
{
    const Bytes& value = GetAttribute(type, false);
    try {
        return value.empty() ? AttributeList() : DecodeTemplate(value);
    } catch (const Error&) {
        return std::nullopt;
    }
}

void AttributeList::SetAttribute(CK_ATTRIBUTE_TYPE type, ByteView value)
{
    // A fresh string: the old one is wiped whole, and `value` may lie inside it.
    m_Attributes.insert_or_assign(type, ToBytes(value));
}

void AttributeList::SetAttributeBytes(CK_ATTRIBUTE_TYPE type, const void* value, size_t length)
{
    SetAttribute(type, {static_cast<const uint8_t*>(value), value ? length : 0});
}

void AttributeList::SetAttributeBool(CK_ATTRIBUTE_TYPE type, bool value)
{
    m_Attributes.insert_or_assign(type, BoolToBytes(value));
}

void AttributeList::SetAttributeLong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    m_Attributes.insert_or_assign(type, LongToBytes(value));
}

void AttributeList::SetAttributeIfAbsent(CK_ATTRIBUTE_TYPE type, ByteView value)
{
    if (!HasAttribute(type))
        SetAttribute(type, value);
}

void AttributeList::SetAttributeBoolIfAbsent(CK_ATTRIBUTE_TYPE type, bool value)
{
    if (!HasAttribute(type))
        SetAttributeBool(type, value);
}

void AttributeList::RemoveAttribute(CK_ATTRIBUTE_TYPE type)
{
    m_Attributes.erase(type);
}

void AttributeList::RemoveAttributeIfEmpty(CK_ATTRIBUTE_TYPE type)
{
    if (GetAttribute(type, false).empty())
        RemoveAttribute(type);
}

} // namespace vk
