/*
 * Keeps attributes that own their bytes next to the C records that point into those bytes.
 * Whatever copies or changes the attributes must call Index afterwards, or the records would still
 * point to another template's bytes or to freed ones. Mechanism does the same for its single
 * parameter with Point.
 */
#include "Support/Template.h"

namespace vk::test {

Attribute::Attribute(CK_ATTRIBUTE_TYPE attributeType, const Template& inner)
    : type(attributeType), nested(std::make_shared<Template>(inner))
{
    // The value is the inner template's record array as raw bytes, so two inner attributes give 2
    // * sizeof(CK_ATTRIBUTE). Its pointers lead into `nested`, which copies of this attribute
    // share and so keep alive.
    value = ToBytes({reinterpret_cast<const uint8_t*>(nested->Data()), nested->Count() * sizeof(CK_ATTRIBUTE)});
}

Template& Template::operator=(const Template& other)
{
    m_Attributes = other.m_Attributes;
    Index();
    return *this;
}

Template Template::With(const Template& changes) const
{
    Template result = *this;
    for (const Attribute& change : changes.m_Attributes) {
        // A replaced attribute moves to the end, and if `changes` holds a type twice, the last one
        // wins.
        result = result.Without(change.type);
        result.m_Attributes.push_back(change);
    }
    result.Index();
    return result;
}

Template Template::Without(CK_ATTRIBUTE_TYPE type) const
{
    Template result = *this;
    std::erase_if(result.m_Attributes, [&](const Attribute& attribute) { return attribute.type == type; });
    result.Index();
    return result;
}

void Template::Index()
{
    m_Records.clear();
    for (const Attribute& attribute : m_Attributes)
        m_Records.push_back({attribute.type, Ptr(attribute.value), Len(attribute.value)});
}

Mechanism& Mechanism::operator=(const Mechanism& other)
{
    m_Parameter = other.m_Parameter;
    Point(other.m_Record.mechanism);
    return *this;
}

void Mechanism::Point(CK_MECHANISM_TYPE type)
{
    m_Record = {type, m_Parameter.empty() ? nullptr : m_Parameter.data(), Len(m_Parameter)};
}

CK_BYTE* Ptr(ByteView bytes)
{
    static CK_BYTE nothing = 0;
    return bytes.empty() ? &nothing : const_cast<CK_BYTE*>(bytes.data());
}

CK_ULONG Len(ByteView bytes)
{
    return static_cast<CK_ULONG>(bytes.size());
}

CK_BYTE* Ptr(std::string_view text)
{
    return Ptr(AsBytes(text));
}

CK_ULONG Len(std::string_view text)
{
    return Len(AsBytes(text));
}

} // namespace vk::test
