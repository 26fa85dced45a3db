/*
 * Checks a supplied RSA or EC private key and brings its numbers to the widths of the key file
 * before the object is created. For RSA the modulus length sets the widths, and missing CRT values
 * are computed from the exponent and the primes; for EC the curve sets the length. A key to be
 * generated skips all this and gets only the defaults.
 */
#include "Applets/Quarn/TokenObjects/PrivateKey.h"

#include "Tools/Functions.h"
#include "Tools/Math.h"

#include <algorithm>

namespace vk {

namespace {

constexpr CK_ATTRIBUTE_TYPE kCrtValues[] = {CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT};

// The card takes the components at fixed widths, and callers drop leading zeros.
void Widen(AttributeList& attributes, CK_ATTRIBUTE_TYPE type, size_t size)
{
    Bytes number = attributes.GetAttribute(type, false);
    Require(!number.empty(), CKR_KEY_SIZE_RANGE);
    NormalizeLength(size, number);
    // A 255-byte private exponent under a 256-byte modulus is widened to 256; a number that does
    // not end up at the exact width is refused.
    Require(number.size() == size, CKR_KEY_SIZE_RANGE);
    attributes.SetAttribute(type, number);
}

void ComputeCrtValues(AttributeList& attributes)
{
    const Bytes& d = attributes.GetAttribute(CKA_PRIVATE_EXPONENT);
    const Bytes& p = attributes.GetAttribute(CKA_PRIME_1);
    const Bytes& q = attributes.GetAttribute(CKA_PRIME_2);
    // With d = 7, p = 11 and q = 3 the values are 7 mod 10 = 7, 7 mod 2 = 1, and 4, since 3 * 4 =
    // 12 leaves 1 modulo 11.
    attributes.SetAttribute(CKA_EXPONENT_1, BnMod(d, BnSub(p, "01"_hex)));
    attributes.SetAttribute(CKA_EXPONENT_2, BnMod(d, BnSub(q, "01"_hex)));
    attributes.SetAttribute(CKA_COEFFICIENT, BnModInverse(q, p));
}

} // namespace

void PrivateKey::CompleteAttributes()
{
    switch (GetAttributeLong(CKA_KEY_TYPE)) {
    case CKK_RSA:
        CompleteRsaKey();
        break;
    case CKK_EC:
        SetKeySize(GetFieldSize());
        Require(GetAttribute(CKA_VALUE, false).size() == GetKeySize(), CKR_KEY_SIZE_RANGE);
        break;
    default:
        RefuseKeyType();
    }
    AddClassDefaults();
}

void PrivateKey::CompleteRsaKey()
{
    AttributeList attributes = GetAttributes();
    const size_t size = attributes.GetAttribute(CKA_MODULUS).size();
    SetKeySize(size);
    Widen(attributes, CKA_PRIVATE_EXPONENT, size);
    // The primes are not widened: under a 256-byte modulus each must have exactly 128 bytes, and
    // an odd modulus length is refused.
    for (const CK_ATTRIBUTE_TYPE prime : {CKA_PRIME_1, CKA_PRIME_2})
        Require(2 * attributes.GetAttribute(prime, false).size() == size, CKR_KEY_SIZE_RANGE);

    // One missing value makes all three be computed anew, the supplied ones included.
    if (std::ranges::any_of(kCrtValues, [&](auto type) { return attributes.GetAttribute(type, false).empty(); }))
        ComputeCrtValues(attributes);
    for (const CK_ATTRIBUTE_TYPE type : kCrtValues)
        Widen(attributes, type, size / 2);
    SetAttributes(std::move(attributes));
}

void PrivateKey::InitGeneratedKey(CK_MECHANISM_TYPE)
{
    AddClassDefaults();
}

std::span<const TokenObject::BoolDefault> PrivateKey::GetBoolDefaults() const
{
    // clang-format off
    static constexpr BoolDefault kDefaults[] = {
        {CKA_PRIVATE,           true},
        {CKA_MODIFIABLE,        true},
        {CKA_VK_OBJECT_FLAG,    false},
        {CKA_SENSITIVE,         true},
        {CKA_DECRYPT,           false},
        {CKA_UNWRAP,            false},
        {CKA_SIGN,              true},
        {CKA_SIGN_RECOVER,      false},
        {CKA_DERIVE,            false},
        {CKA_EXTRACTABLE,       false},
        {CKA_NEVER_EXTRACTABLE, true},
        {CKA_ALWAYS_SENSITIVE,  true},
    };
    // clang-format on
    return kDefaults;
}

uint16_t PrivateKey::GetKeyFileId(uint16_t fileId) const
{
    // Here 0x0260 becomes 0x0021 and 0x0240 becomes 0x0001; the offset below turns 0x0220 into
    // 0x0061 and 0x0200 into 0x0041, so the four ranges give distinct key files.
    if (kSigningFiles.Contains(fileId) || kDecryptionFiles.Contains(fileId))
        return fileId - 0x023F;
    Assert(kSigningContainerFiles.Contains(fileId) || kDecryptionContainerFiles.Contains(fileId), "false");
    return fileId - 0x01BF;
}

Bytes PrivateKey::BuildKeyHeader() const
{
    return ChooseKeyHeader("05 0C 20 00 A3"_hex);
}

} // namespace vk
