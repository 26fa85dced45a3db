#include "Applets/Ferrox/FX1Common.h"

#include "Tools/ByteReader.h"
#include "Tools/CompressionWrapper.h"
#include "Tools/Functions.h"
#include "Tools/OID.h"

namespace vk::FX1 {
namespace {

constexpr size_t kSingleAttributeHeaderSize = 8;

// The numbers whose width on the card is checked.
constexpr CK_ATTRIBUTE_TYPE kNumbers[] = {
    CKA_CLASS,    CKA_CERTIFICATE_TYPE,  CKA_CERTIFICATE_CATEGORY, CKA_JAVA_MIDP_SECURITY_DOMAIN,
    CKA_KEY_TYPE, CKA_KEY_GEN_MECHANISM,
};

struct Curve
{
    OID::Entry oid;
    ParamSet index;
    OID::Entry knownToCardAs;
};

constexpr Curve kCurves[] = {
    {OID::kGostR3410CryptoProA, ParamSet::CryptoProA, OID::kGostR3410CryptoProA},
    {OID::kGostR3410CryptoProB, ParamSet::CryptoProB, OID::kGostR3410CryptoProB},
    {OID::kGostR3410CryptoProC, ParamSet::CryptoProC, OID::kGostR3410CryptoProC},
    {OID::kGostR3410CryptoProXchA, ParamSet::CryptoProA, OID::kGostR3410CryptoProA},
    {OID::kGostR3410CryptoProXchB, ParamSet::CryptoProC, OID::kGostR3410CryptoProC},
};

// Beside CKA_LABEL, these are not stored when they are empty.
constexpr CK_ATTRIBUTE_TYPE kOptionalInData[] = {CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE};
constexpr CK_ATTRIBUTE_TYPE kOptionalInCertificate[] = {
    CKA_URL,        CKA_SERIAL_NUMBER, CKA_ISSUER, CKA_HASH_OF_ISSUER_PUBLIC_KEY, CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
    CKA_START_DATE, CKA_END_DATE,      CKA_ID,
};
constexpr CK_ATTRIBUTE_TYPE kOptionalInKeyPair[] = {CKA_SUBJECT, CKA_START_DATE, CKA_END_DATE, CKA_ID};
constexpr CK_ATTRIBUTE_TYPE kOptionalInSecretKey[] = {CKA_START_DATE, CKA_END_DATE, CKA_ID};

std::span<const CK_ATTRIBUTE_TYPE> OptionalAttributes(CK_OBJECT_CLASS objectClass)
{
    switch (objectClass) {
    case CKO_DATA:
        return kOptionalInData;
    case CKO_CERTIFICATE:
        return kOptionalInCertificate;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        return kOptionalInKeyPair;
    case CKO_SECRET_KEY:
        return kOptionalInSecretKey;
    default:
        return {};
    }
}

const Curve* FindCurve(ByteView oid)
{
    const Curve* curve = std::ranges::find_if(kCurves, [&](const Curve& row) { return Equal(row.oid, oid); });
    return curve == std::end(kCurves) ? nullptr : curve;
}

// The card keeps each number in four bytes.
bool NumbersFitTheCard(const AttributeList& cardForm)
{
    return std::ranges::all_of(kNumbers, [&](CK_ATTRIBUTE_TYPE type) {
        const Bytes* value = cardForm.FindAttribute(type);
        return !value || value->size() == sizeof(uint32_t);
    });
}

void Rename(AttributeList& attributes, CK_ATTRIBUTE_TYPE from, CK_ATTRIBUTE_TYPE to)
{
    if (const Bytes* value = attributes.FindAttribute(from)) {
        attributes.SetAttribute(to, *value);
        attributes.RemoveAttribute(from);
    }
}

enum class Direction
{
    ToCard,
    FromCard,
};

// An empty value has no compressed form, so compressing refuses it and emptying a compressed value fails before
// anything is written. One that a card holds beside the flag, as earlier versions wrote it, reads as empty.
void ConvertValue(AttributeList& attributes, CK_OBJECT_CLASS objectClass, Direction direction)
{
    const Bytes* value = attributes.FindAttribute(CKA_VALUE);
    if (!value)
        return;
    const bool toCard = direction == Direction::ToCard;
    const bool compressed = (objectClass == CKO_DATA || objectClass == CKO_CERTIFICATE) &&
                            attributes.HasAttributeBool(CKA_COMPRESSED, true);
    if (objectClass == CKO_PUBLIC_KEY && value->size() == kPublicKeySize)
        attributes.SetAttribute(CKA_VALUE, ReverseHalves(*value));
    else if (compressed && (toCard || !value->empty()))
        attributes.SetAttribute(CKA_VALUE,
                                toCard ? CompressionWrapper::Compress(*value) : CompressionWrapper::Decompress(*value));
}

} // namespace

AttributeList ParseAttributeList(ByteView records)
{
    AttributeList attributes;
    for (ByteReader reader(records, CKR_FUNCTION_FAILED); !reader.AtEnd();) {
        const CK_ATTRIBUTE_TYPE type = reader.ReadBigEndian32();
        attributes.SetAttribute(type, reader.Read(reader.ReadBigEndian16()));
    }
    return attributes;
}

Bytes ParseSingleAttribute(ByteView answer)
{
    if (answer.size() < kSingleAttributeHeaderSize) {
        Log("%s: Object attribute parse error. attributeData.size() = %d\n", answer.size());
        Raise(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    ByteReader reader(answer, CKR_ATTRIBUTE_VALUE_INVALID);
    const size_t length = reader.Skip(kSingleAttributeHeaderSize - sizeof(uint16_t)).ReadBigEndian16();
    if (length != reader.Remaining()) {
        Log("%s: Object attribute parse error. (8 + valueSize) != attributeData.size() --> %d != %d\n",
            kSingleAttributeHeaderSize + length, answer.size());
        Raise(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    return ToBytes(reader.ReadRest());
}

AttributeList CardToTokenAttributes(AttributeList attributes)
{
    Require(NumbersFitTheCard(attributes), CKR_GENERAL_ERROR);
    ULongAttributesFromStorage(attributes);
    Rename(attributes, FX1_ATTR_UNWRAP, CKA_UNWRAP);

    if (attributes.HasAttribute(CKA_GOSTR3410_PARAMS))
        attributes.RemoveAttribute(CKA_TK26_GOSTR3410_PARAMS);
    else if (const Bytes* curve = attributes.FindAttribute(CKA_TK26_GOSTR3410_PARAMS))
        attributes.SetAttribute(CKA_GOSTR3410_PARAMS, *curve);

    const CK_OBJECT_CLASS objectClass = attributes.GetAttributeLong(CKA_CLASS);
    if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY)
        attributes.SetAttributeIfAbsent(CKA_KEY_TYPE, LongToBytes(CKK_GOSTR3410));
    else if (objectClass == CKO_SECRET_KEY)
        attributes.SetAttributeIfAbsent(CKA_KEY_TYPE, LongToBytes(CKK_GOST28147));
    ConvertValue(attributes, objectClass, Direction::FromCard);
    return attributes;
}

AttributeList TokenToCardAttributes(AttributeList attributes)
{
    if (const Bytes* oid = attributes.FindAttribute(CKA_GOSTR3410_PARAMS)) {
        const Curve* curve = FindCurve(*oid);
        attributes.SetAttribute(CKA_TK26_GOSTR3410_PARAMS, curve ? curve->knownToCardAs : *oid);
    }
    const CK_OBJECT_CLASS objectClass = attributes.GetAttributeLong(CKA_CLASS);
    Rename(attributes, CKA_UNWRAP, FX1_ATTR_UNWRAP);
    ConvertValue(attributes, objectClass, Direction::ToCard);

    attributes = ULongAttributesToStorage(attributes);
    Assert(NumbersFitTheCard(attributes), "valueData.size() == sizeof(uint32_t)");

    attributes.RemoveAttributeIfEmpty(CKA_LABEL);
    for (const CK_ATTRIBUTE_TYPE type : OptionalAttributes(objectClass))
        attributes.RemoveAttributeIfEmpty(type);
    return attributes;
}

Bytes ReverseHalves(ByteView publicKey)
{
    const size_t half = publicKey.size() / 2;
    return Concat({Reversed(publicKey.first(half)), Reversed(publicKey.subspan(half))});
}

ParamSet GetGostParamSetIndex(const AttributeList& key)
{
    const Bytes& oid = key.GetAttribute(CKA_GOSTR3410_PARAMS);
    const Curve* curve = FindCurve(oid);
    if (!curve) {
        Log("%s: Attribute CKA_GOSTR3410_PARAMS has unsupported value %s\n", ToHex(oid));
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
    return curve->index;
}

} // namespace vk::FX1
