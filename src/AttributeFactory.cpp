// The checks that every kind of template shares.
#include "AttributeFactory.h"

#include "AttributeFactoryRules.h"
#include "Tools/AttributeTypes.h"
#include "Tools/Error.h"
#include "Tools/Functions.h"

#include <algorithm>

namespace vk::AttributeFactory {
namespace {

constexpr size_t kAllowedMechanismCount = 2;

// Ends the checking of a template that contains itself, as its copying ends.
constexpr int kMaxTemplateDepth = 8;

// The module's own flags. They have no fixed width, so that a search may name them empty, but a value is one byte.
constexpr CK_ATTRIBUTE_TYPE kOwnBoolAttributes[] = {CKA_COMPRESSED, CKA_VK_KEY_LOADED, CKA_VK_OBJECT_FLAG};

bool IsBoolAttribute(CK_ATTRIBUTE_TYPE type)
{
    return std::ranges::find(kBoolAttributes, type) != std::end(kBoolAttributes);
}

bool IsOwnBoolAttribute(CK_ATTRIBUTE_TYPE type)
{
    return std::ranges::find(kOwnBoolAttributes, type) != std::end(kOwnBoolAttributes);
}

void CheckRecords(const AttributeSizeTable& sizes, const void* records, size_t count, bool allowEmpty, int depth);

// A flag that is neither CK_TRUE nor CK_FALSE would read as false here and as true to most callers and cards, so it
// is refused before anything could store it or act on it. Templates inside templates are checked as they are.
void CheckRecord(const AttributeSizeTable& sizes, const CK_ATTRIBUTE& record, bool allowEmpty, int depth)
{
    const CK_ATTRIBUTE_TYPE type = record.type;
    const CK_ULONG length = record.ulValueLen;
    const auto fixed = sizes.find(type);

    if (!record.pValue && length != 0)
        Log("%s: Attribute 0x%X value is NULL but size %d is not zero\n", type, length);
    else if (!allowEmpty && length == 0)
        Log("%s: Attribute with empty value disabled within this function\n");
    else if (fixed != sizes.end() && length != fixed->second.size)
        Log("%s: Attribute 0x%X value size %d not equal desired size %d\n", type, length, fixed->second.size);
    else if (IsTemplateAttribute(type) && !IsTemplateArraySize(length))
        Log("%s: Invalid CKA_WRAP_TEMPLATE value size\n");
    else if (IsOwnBoolAttribute(type) && length > sizeof(CK_BBOOL))
        Log("%s: Attribute 0x%X value size %d not equal desired size %d\n", type, length, sizeof(CK_BBOOL));
    else if ((IsBoolAttribute(type) || (IsOwnBoolAttribute(type) && length != 0)) &&
             *static_cast<const CK_BBOOL*>(record.pValue) > CK_TRUE)
        Log("%s: Attribute 0x%X value 0x%X is neither CK_TRUE nor CK_FALSE\n", type,
            *static_cast<const CK_BBOOL*>(record.pValue));
    else if (IsTemplateAttribute(type) && length != 0 && depth >= kMaxTemplateDepth)
        Log("%s: Template in CKA_WRAP_TEMPLATE nested too deep\n");
    else {
        if (IsTemplateAttribute(type) && length != 0)
            CheckRecords(sizes, record.pValue, length / sizeof record, true, depth + 1);
        return;
    }
    Raise(CKR_ATTRIBUTE_VALUE_INVALID);
}

// The records of an inner template may lie anywhere in the caller's bytes.
void CheckRecords(const AttributeSizeTable& sizes, const void* records, size_t count, bool allowEmpty, int depth)
{
    for (size_t i = 0; i < count; ++i) {
        const auto* place = static_cast<const uint8_t*>(records) + i * sizeof(CK_ATTRIBUTE);
        CheckRecord(sizes, ReadRecord<CK_ATTRIBUTE>(place), allowEmpty, depth);
    }
}

void CheckRule(const AttributeList& attributes, const Rule& rule)
{
    const Bytes* value = attributes.FindAttribute(rule.type);
    const size_t size = value ? value->size() : 0;

    bool holds = false;
    switch (rule.kind) {
    case Rule::Kind::Present:
        holds = value != nullptr;
        break;
    case Rule::Kind::NonEmpty:
        holds = size != 0;
        break;
    case Rule::Kind::Absent:
        holds = value == nullptr;
        break;
    case Rule::Kind::Size:
        holds = size >= rule.minSize && size <= rule.maxSize;
        break;
    case Rule::Kind::Oid:
        return CheckOidAttribute(attributes, rule.type, rule.oids);
    }

    if (!holds) {
        Log(rule.message, size, rule.maxSize);
        Raise(rule.result);
    }
}

} // namespace

AttributeSizeTable MakeAttributeSizeTable()
{
    AttributeSizeTable sizes;
    for (const CK_ATTRIBUTE_TYPE type : kBoolAttributes)
        sizes[type] = {sizeof(CK_BBOOL)};
    for (const CK_ATTRIBUTE_TYPE type : kULongAttributes)
        sizes[type] = {sizeof(CK_ULONG)};
    for (const CK_ATTRIBUTE_TYPE type : kDateAttributes)
        sizes[type] = {sizeof(CK_DATE)};
    sizes[CKA_ALLOWED_MECHANISMS] = {kAllowedMechanismCount * sizeof(CK_MECHANISM_TYPE)};
    return sizes;
}

void CheckTemplate(const AttributeSizeTable& sizes, const CK_ATTRIBUTE* pTemplate, CK_ULONG count, bool allowEmpty)
{
    Assert(pTemplate, "pTemplate");
    CheckRecords(sizes, pTemplate, count, allowEmpty, 0);
}

void CheckRules(const AttributeList& attributes, Rules rules)
{
    for (const Rule& rule : rules)
        CheckRule(attributes, rule);
}

void CheckOidAttribute(const AttributeList& attributes, CK_ATTRIBUTE_TYPE type, std::span<const ByteView> oids)
{
    const Bytes* value = attributes.FindAttribute(type);
    if (!value) {
        Log("%s: Attribute with type 0x%X required for this template\n", type);
        Raise(CKR_TEMPLATE_INCOMPLETE);
    }
    if (!OID::IsInList(oids, *value)) {
        Log("%s: Incompatible value for attribute 0x%X\n", type);
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
}

void CheckAesKeySize(size_t size, CK_RV result)
{
    if (size != 16 && size != 24 && size != 32) {
        Log("%s: Unsupported AES key size: %d\n", size);
        Raise(result);
    }
}

} // namespace vk::AttributeFactory
