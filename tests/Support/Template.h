// Templates and mechanisms that own their bytes and are written as they read:
//
//     Template{{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_LABEL, "x"}, {CKA_VALUE, Hex("01 02")}}
//     Mechanism{CKM_AES_CBC, iv}
#pragma once

#include "AttributeList.h"
#include "Support/Hex.h"

#include <vkPKCS11.h>

#include <concepts>

namespace vk::test {

class Template;

struct Attribute
{
    // A bool is a CK_BBOOL and any other number a CK_ULONG: write `true`, not CK_TRUE.
    template <std::integral Number>
    Attribute(CK_ATTRIBUTE_TYPE attributeType, Number number) : type(attributeType)
    {
        if constexpr (std::same_as<Number, bool>)
            value = BoolToBytes(number);
        else
            value = LongToBytes(static_cast<CK_ULONG>(number));
    }
    Attribute(CK_ATTRIBUTE_TYPE attributeType, std::string_view text) : type(attributeType), value(Text(text)) {}
    Attribute(CK_ATTRIBUTE_TYPE attributeType, ByteView bytes) : type(attributeType), value(ToBytes(bytes)) {}
    Attribute(CK_ATTRIBUTE_TYPE attributeType, const Template& inner);

    CK_ATTRIBUTE_TYPE type;
    Bytes value;
    std::shared_ptr<const Template> nested; // what `value` points into
};

class Template
{
public:
    Template() = default;
    Template(std::initializer_list<Attribute> attributes) : m_Attributes(attributes) { Index(); }
    Template(const Template& other) : m_Attributes(other.m_Attributes) { Index(); }
    Template& operator=(const Template& other);

    // Copies in which attributes are replaced or added, and left out.
    Template With(const Template& changes) const;
    Template Without(CK_ATTRIBUTE_TYPE type) const;

    CK_ATTRIBUTE* Data() const { return const_cast<CK_ATTRIBUTE*>(m_Records.data()); }
    CK_ULONG Count() const { return static_cast<CK_ULONG>(m_Records.size()); }

    // For tests of the classes below the entry points.
    AttributeList ToList() const { return m_Records.empty() ? AttributeList() : AttributeList(Data(), Count()); }

private:
    void Index();

    std::vector<Attribute> m_Attributes;
    std::vector<CK_ATTRIBUTE> m_Records;
};

class Mechanism
{
public:
    Mechanism(CK_MECHANISM_TYPE type, ByteView parameter = {}) : m_Parameter(ToBytes(parameter)) { Point(type); }

    // The record is copied; what it points to must outlive the mechanism.
    template <class Record>
    requires(!std::convertible_to<Record, ByteView> && !std::is_pointer_v<Record>)
        Mechanism(CK_MECHANISM_TYPE type, const Record& record)
        : Mechanism(type, ByteView(reinterpret_cast<const uint8_t*>(&record), sizeof record))
    {
    }

    Mechanism(const Mechanism& other) : Mechanism(other.m_Record.mechanism, other.m_Parameter) {}
    Mechanism& operator=(const Mechanism& other);

    CK_MECHANISM* Get() const { return const_cast<CK_MECHANISM*>(&m_Record); }
    operator const CK_MECHANISM&() const { return m_Record; }

private:
    void Point(CK_MECHANISM_TYPE type);

    Bytes m_Parameter;
    CK_MECHANISM m_Record{};
};

// Input as the C interface takes it. The pointer is not null even for no bytes.
CK_BYTE* Ptr(ByteView bytes);
CK_ULONG Len(ByteView bytes);
CK_BYTE* Ptr(std::string_view text);
CK_ULONG Len(std::string_view text);

} // namespace vk::test
