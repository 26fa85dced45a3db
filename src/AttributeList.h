// A set of PKCS#11 attributes in memory: a checked template, or what the module knows of an object.
#pragma once

#include "Tools/Bytes.h"

#include <vkPKCS11.h>

#include <map>
#include <optional>

namespace vk {

bool BytesToBool(ByteView value);
CK_ULONG BytesToLong(ByteView value);
Bytes BoolToBytes(bool value);
Bytes LongToBytes(CK_ULONG value);

// CKA_WRAP_TEMPLATE and CKA_UNWRAP_TEMPLATE, whose values are templates themselves.
bool IsTemplateAttribute(CK_ATTRIBUTE_TYPE type);

class AttributeList
{
public:
    AttributeList() = default;

    // Copies a caller's template. Templates inside it are copied in depth, into bytes that hold no pointer and are
    // the same on every platform; GetTemplateAttribute reads them back.
    AttributeList(const CK_ATTRIBUTE* pAttributes, CK_ULONG count);

    // Pairs of type and value, in ascending order of type.
    auto begin() const { return m_Attributes.begin(); }
    auto end() const { return m_Attributes.end(); }
    size_t size() const { return m_Attributes.size(); }
    bool empty() const { return m_Attributes.empty(); }

    void Merge(const AttributeList& other);
    bool Contains(const AttributeList& other) const;
    void Clear();

    // The records point into this list. They are for reading: never build another list from them.
    std::vector<CK_ATTRIBUTE> ToTemplate() const;

    bool HasAttribute(CK_ATTRIBUTE_TYPE type) const;
    bool HasAttributeBool(CK_ATTRIBUTE_TYPE type, bool value) const;
    bool HasAttributeLong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) const;

    // Null when absent.
    const Bytes* FindAttribute(CK_ATTRIBUTE_TYPE type) const;
    // An absent attribute fails with CKR_ATTRIBUTE_TYPE_INVALID when it must exist, and is empty otherwise.
    const Bytes& GetAttribute(CK_ATTRIBUTE_TYPE type, bool mustExist = true) const;
    bool GetAttributeBool(CK_ATTRIBUTE_TYPE type) const;
    bool GetAttributeBoolOrDefault(CK_ATTRIBUTE_TYPE type, bool defaultValue) const;
    CK_ULONG GetAttributeLong(CK_ATTRIBUTE_TYPE type) const;
    // An empty list when the attribute is absent or empty; nothing when its bytes are no template.
    std::optional<AttributeList> GetTemplateAttribute(CK_ATTRIBUTE_TYPE type) const;

    void SetAttribute(CK_ATTRIBUTE_TYPE type, ByteView value);
    void SetAttributeBytes(CK_ATTRIBUTE_TYPE type, const void* value, size_t length);
    void SetAttributeBool(CK_ATTRIBUTE_TYPE type, bool value);
    void SetAttributeLong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void SetAttributeIfAbsent(CK_ATTRIBUTE_TYPE type, ByteView value);
    void SetAttributeBoolIfAbsent(CK_ATTRIBUTE_TYPE type, bool value);
    void RemoveAttribute(CK_ATTRIBUTE_TYPE type);
    void RemoveAttributeIfEmpty(CK_ATTRIBUTE_TYPE type);

private:
    std::map<CK_ATTRIBUTE_TYPE, Bytes> m_Attributes;
};

} // namespace vk
