// What an object reports for an attribute that it does not hold.
#include "AttributeFactory.h"
#include "Trace/Log.h"

#include <algorithm>

namespace vk::AttributeFactory {
namespace {

Bytes Empty(const AttributeList&)
{
    return {};
}

template <bool Value>
Bytes Bool(const AttributeList&)
{
    return BoolToBytes(Value);
}

template <CK_ULONG Value>
Bytes Long(const AttributeList&)
{
    return LongToBytes(Value);
}

Bytes Extractable(const AttributeList& key)
{
    return BoolToBytes(!key.HasAttributeBool(CKA_NEVER_EXTRACTABLE, true));
}

// Applications rely on this following CKA_ALWAYS_AUTHENTICATE, not CKA_ALWAYS_SENSITIVE.
Bytes Sensitive(const AttributeList& key)
{
    return BoolToBytes(key.HasAttributeBool(CKA_ALWAYS_AUTHENTICATE, true));
}

struct Default
{
    CK_ATTRIBUTE_TYPE type;
    Bytes (*value)(const AttributeList& object);
};

// clang-format off
constexpr Default kAnyObject[] = {
    {CKA_TOKEN, Bool<false>},
    {CKA_LABEL, Empty},
    {CKA_MODIFIABLE, Bool<true>},
    {CKA_COPYABLE, Bool<true>},
};
constexpr Default kData[] = {
    {CKA_APPLICATION, Empty},
    {CKA_VALUE, Empty},
    {CKA_OBJECT_ID, Empty},
};
constexpr Default kCertificate[] = {
    {CKA_START_DATE, Empty},
    {CKA_END_DATE, Empty},
    {CKA_CERTIFICATE_CATEGORY, Long<0>},
};
constexpr Default kX509Certificate[] = {
    {CKA_ID, Empty},
    {CKA_SERIAL_NUMBER, Empty},
    {CKA_URL, Empty},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, Long<0>},
};
constexpr Default kPublicKeyCertificate[] = {
    {CKA_ISSUER, Empty},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Empty},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, Empty},
    {CKA_NAME_HASH_ALGORITHM, Long<6>},
};
constexpr Default kAttributeCertificate[] = {
    {CKA_SERIAL_NUMBER, Empty},
    {CKA_AC_ISSUER, Empty},
    {CKA_ATTR_TYPES, Empty},
};
constexpr Default kAsymmetricKey[] = {
    {CKA_SUBJECT, Empty},
};
constexpr Default kKey[] = {
    {CKA_ID, Empty},
    {CKA_START_DATE, Empty},
    {CKA_END_DATE, Empty},
    {CKA_EXTRACTABLE, Extractable},
    {CKA_SENSITIVE, Sensitive},
};
// clang-format on

const Default* Find(CK_ATTRIBUTE_TYPE type, std::initializer_list<std::span<const Default>> tables)
{
    for (const auto table : tables) {
        if (const auto row = std::ranges::find(table, type, &Default::type); row != table.end())
            return &*row;
    }
    return nullptr;
}

const Default* FindForCertificate(const AttributeList& certificate, CK_ATTRIBUTE_TYPE type)
{
    if (const Default* row = Find(type, {kCertificate}))
        return row;
    if (!certificate.HasAttribute(CKA_CERTIFICATE_TYPE))
        return nullptr;

    switch (certificate.GetAttributeLong(CKA_CERTIFICATE_TYPE)) {
    case CKC_X_509:
        return Find(type, {kX509Certificate, kPublicKeyCertificate});
    case CKC_WTLS:
        return Find(type, {kPublicKeyCertificate});
    case CKC_X_509_ATTR_CERT:
        return Find(type, {kAttributeCertificate});
    default:
        return nullptr;
    }
}

const Default* FindForObject(const AttributeList& object, CK_ATTRIBUTE_TYPE type)
{
    if (const Default* row = Find(type, {kAnyObject}))
        return row;
    if (!object.HasAttribute(CKA_CLASS)) {
        Log("%s: Cannot define object class\n");
        return nullptr;
    }

    switch (object.GetAttributeLong(CKA_CLASS)) {
    case CKO_DATA:
        return Find(type, {kData});
    case CKO_CERTIFICATE:
        return FindForCertificate(object, type);
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        return Find(type, {kAsymmetricKey, kKey});
    case CKO_SECRET_KEY:
        return Find(type, {kKey});
    default:
        return nullptr;
    }
}

} // namespace

std::optional<Bytes> GetDefaultValue(const AttributeList& object, CK_ATTRIBUTE_TYPE type)
{
    if (const Default* row = FindForObject(object, type))
        return row->value(object);
    return std::nullopt;
}

} // namespace vk::AttributeFactory
