// The rules on what a caller's template may hold. They run before the slot is asked, so a refused template never
// reaches a card. Every check returns, or logs the broken rule and fails.
#pragma once

#include "AttributeList.h"

namespace vk {

struct AttributeTypeInfo
{
    size_t size;
};

// The attribute types whose values have a fixed width.
using AttributeSizeTable = std::map<CK_ATTRIBUTE_TYPE, AttributeTypeInfo>;

namespace AttributeFactory {

AttributeSizeTable MakeAttributeSizeTable();

// Checks the pointers and widths of a caller's array, before a list is built from it.
void CheckTemplate(const AttributeSizeTable& sizes, const CK_ATTRIBUTE* pTemplate, CK_ULONG count, bool allowEmpty);

// Whether a caller's value of this length is a whole number of CK_ATTRIBUTE records.
constexpr bool IsTemplateArraySize(size_t length)
{
    return length % sizeof(CK_ATTRIBUTE) == 0;
}

void CheckCreateObjectTemplate(const AttributeList& attributes);
void CheckGenerateKeyTemplate(const CK_MECHANISM& mechanism, const AttributeList& attributes);
void CheckGenerateKeyPairPublicTemplate(const CK_MECHANISM& mechanism, const AttributeList& attributes);
void CheckGenerateKeyPairPrivateTemplate(const CK_MECHANISM& mechanism, const AttributeList& attributes);
void CheckDeriveKeyTemplate(const CK_MECHANISM& mechanism, const AttributeList& attributes);
void CheckUnwrapKeyTemplate(const CK_MECHANISM& mechanism, const AttributeList& attributes);
void CheckWrapMechanism(const CK_MECHANISM& mechanism);

// The attribute must be present (CKR_TEMPLATE_INCOMPLETE) and equal one of `oids` (CKR_TEMPLATE_INCONSISTENT).
void CheckOidAttribute(const AttributeList& attributes, CK_ATTRIBUTE_TYPE type, std::span<const ByteView> oids);

// What an object that lacks the attribute reports for it; nothing when there is no default.
std::optional<Bytes> GetDefaultValue(const AttributeList& object, CK_ATTRIBUTE_TYPE type);

} // namespace AttributeFactory
} // namespace vk
