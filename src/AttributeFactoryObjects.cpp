// What C_CreateObject asks of a template, by the object's class.
#include "AttributeFactoryRules.h"
#include "Tools/Error.h"

namespace vk::AttributeFactory {
namespace {

constexpr Rule kObject[] = {
    VK_PRESENT(CKA_CLASS, CKR_TEMPLATE_INCOMPLETE),
};

constexpr Rule kCertificate[] = {
    VK_PRESENT(CKA_CERTIFICATE_TYPE, CKR_TEMPLATE_INCOMPLETE),
};
constexpr Rule kPublicKeyCertificate[] = {
    VK_NON_EMPTY(CKA_SUBJECT, CKR_TEMPLATE_INCOMPLETE),
};
constexpr Rule kCertificateByValue[] = {
    {Rule::Kind::NonEmpty, CKA_VALUE, CKR_TEMPLATE_INCONSISTENT,
     "%s: Template must have CKA_URL or CKA_VALUE attribute\n"},
};
constexpr Rule kCertificateByUrl[] = {
    VK_PRESENT(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, CKR_TEMPLATE_INCOMPLETE),
    VK_PRESENT(CKA_HASH_OF_ISSUER_PUBLIC_KEY, CKR_TEMPLATE_INCOMPLETE),
};
constexpr Rule kAttributeCertificate[] = {
    VK_PRESENT(CKA_OWNER, CKR_TEMPLATE_INCOMPLETE),
    VK_PRESENT(CKA_VALUE, CKR_TEMPLATE_INCOMPLETE),
};

constexpr Rule kKey[] = {
    VK_PRESENT(CKA_KEY_TYPE, CKR_TEMPLATE_INCOMPLETE),
    VK_ABSENT(CKA_LOCAL),
    VK_ABSENT(CKA_KEY_GEN_MECHANISM),
    VK_ABSENT(CKA_COMPRESSED),
};

constexpr Rule kRsaPublicKey[] = {
    VK_PRESENT(CKA_PUBLIC_EXPONENT, CKR_TEMPLATE_INCONSISTENT),
    VK_PRESENT(CKA_MODULUS, CKR_TEMPLATE_INCONSISTENT),
    VK_ABSENT(CKA_MODULUS_BITS),
    Sized(CKA_PUBLIC_EXPONENT, 1, 8, CKR_KEY_SIZE_RANGE, "%s: Incorrect exponent value size: %d (must be 1 to 8)\n"),
};
constexpr Rule kEcPublicKey[] = {
    VK_PRESENT(CKA_EC_POINT, CKR_TEMPLATE_INCONSISTENT),
    VK_PRESENT(CKA_EC_PARAMS, CKR_TEMPLATE_INCONSISTENT),
};
constexpr OID::Entry kPublicKeyDigests[] = {OID::kGostR3411CryptoPro, OID::kGostR3411_2012_256};
constexpr Rule kGostPublicKey[] = {
    OneOf(CKA_GOSTR3410_PARAMS, OID::kGostR3410ParamSets),
    OneOf(CKA_GOSTR3411_PARAMS, kPublicKeyDigests),
    Sized(CKA_VALUE, 64, 64, CKR_KEY_SIZE_RANGE, "%s: Incorrect key value size: %d (must be %d)\n"),
};

constexpr Rule kPrivateKey[] = {
    VK_ABSENT(CKA_ALWAYS_SENSITIVE),
    VK_ABSENT(CKA_NEVER_EXTRACTABLE),
};
constexpr Rule kRsaPrivateKey[] = {
    VK_PRESENT(CKA_MODULUS, CKR_TEMPLATE_INCONSISTENT),
    VK_PRESENT(CKA_PRIVATE_EXPONENT, CKR_TEMPLATE_INCONSISTENT),
    VK_PRESENT(CKA_PRIME_1, CKR_TEMPLATE_INCONSISTENT),
    VK_PRESENT(CKA_PRIME_2, CKR_TEMPLATE_INCONSISTENT),
};
constexpr Rule kEcPrivateKey[] = {
    VK_PRESENT(CKA_VALUE, CKR_TEMPLATE_INCONSISTENT),
    VK_PRESENT(CKA_EC_PARAMS, CKR_TEMPLATE_INCONSISTENT),
};
constexpr OID::Entry kPrivateKeyDigests[] = {OID::kGostR3411CryptoPro};
constexpr Rule kGostPrivateKey[] = {
    OneOf(CKA_GOSTR3410_PARAMS, OID::kGostR3410ParamSets),
    OneOf(CKA_GOSTR3411_PARAMS, kPrivateKeyDigests),
    Sized(CKA_VALUE, 32, 32, CKR_KEY_SIZE_RANGE, "%s: Incorrect key value size: %d (must be 32)\n"),
};

constexpr Rule kSecretKey[] = {
    VK_PRESENT(CKA_VALUE, CKR_TEMPLATE_INCOMPLETE),
};
constexpr Rule kDes2Key[] = {
    Sized(CKA_VALUE, 16, 16, CKR_TEMPLATE_INCONSISTENT, "%s: DES2 incorrect key size: %ld\n"),
};
constexpr Rule kDes3Key[] = {
    Sized(CKA_VALUE, 24, 24, CKR_TEMPLATE_INCONSISTENT, "%s: DES3 incorrect key size: %ld\n"),
};
constexpr Rule kAesKey[] = {
    VK_ABSENT(CKA_VALUE_LEN),
};
constexpr OID::Entry kSecretKeySBoxes[] = {OID::kGost28147CryptoProA};
constexpr Rule kGostSecretKey[] = {
    OneOf(CKA_GOST28147_PARAMS, kSecretKeySBoxes),
    Sized(CKA_VALUE, 32, 32, CKR_TEMPLATE_INCONSISTENT, "%s: GOST incorrect key size: %ld\n"),
};

constexpr Rule kHardwareFeature[] = {
    VK_PRESENT(CKA_HW_FEATURE_TYPE, CKR_TEMPLATE_INCOMPLETE),
    VK_ABSENT(CKA_COMPRESSED),
};
constexpr Rule kDomainParameters[] = {
    VK_PRESENT(CKA_KEY_TYPE, CKR_TEMPLATE_INCOMPLETE),
    VK_ABSENT(CKA_LOCAL),
    VK_ABSENT(CKA_COMPRESSED),
};

void CheckCertificate(const AttributeList& attributes)
{
    CheckRules(attributes, kCertificate);
    const CK_CERTIFICATE_TYPE type = attributes.GetAttributeLong(CKA_CERTIFICATE_TYPE);
    if (type == CKC_X_509 || type == CKC_WTLS) {
        CheckRules(attributes, kPublicKeyCertificate);
        const bool hasUrl = !attributes.GetAttribute(CKA_URL, false).empty();
        CheckRules(attributes, hasUrl ? Rules(kCertificateByUrl) : Rules(kCertificateByValue));
    } else if (type == CKC_X_509_ATTR_CERT) {
        CheckRules(attributes, kAttributeCertificate);
    }
}

void CheckPublicKey(const AttributeList& attributes)
{
    CheckRules(attributes, kKey);
    switch (const CK_KEY_TYPE type = attributes.GetAttributeLong(CKA_KEY_TYPE)) {
    case CKK_RSA:
        return CheckRules(attributes, kRsaPublicKey);
    case CKK_EC:
        return CheckRules(attributes, kEcPublicKey);
    case CKK_GOSTR3410:
        return CheckRules(attributes, kGostPublicKey);
    default:
        Log("%s: Unsupproted CKA_KEY_TYPE value: 0x%X\n", type);
        Raise(CKR_KEY_TYPE_INCONSISTENT);
    }
}

void CheckPrivateKey(const AttributeList& attributes)
{
    CheckRules(attributes, kKey);
    CheckRules(attributes, kPrivateKey);
    switch (attributes.GetAttributeLong(CKA_KEY_TYPE)) {
    case CKK_RSA:
        return CheckRules(attributes, kRsaPrivateKey);
    case CKK_EC:
        return CheckRules(attributes, kEcPrivateKey);
    case CKK_GOSTR3410:
        return CheckRules(attributes, kGostPrivateKey);
    default:
        Raise(CKR_KEY_TYPE_INCONSISTENT);
    }
}

void CheckSecretKey(const AttributeList& attributes)
{
    CheckRules(attributes, kKey);
    CheckRules(attributes, kSecretKey);
    switch (const CK_KEY_TYPE type = attributes.GetAttributeLong(CKA_KEY_TYPE)) {
    case CKK_GENERIC_SECRET:
        return;
    case CKK_DES2:
        return CheckRules(attributes, kDes2Key);
    case CKK_DES3:
        return CheckRules(attributes, kDes3Key);
    case CKK_AES:
        CheckRules(attributes, kAesKey);
        return CheckAesKeySize(attributes.GetAttribute(CKA_VALUE).size(), CKR_TEMPLATE_INCONSISTENT);
    case CKK_GOST28147:
        return CheckRules(attributes, kGostSecretKey);
    default:
        Log("%s: Unsupported secret key type 0x%08.8X\n", type);
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
}

} // namespace

void CheckCreateObjectTemplate(const AttributeList& attributes)
{
    CheckRules(attributes, kObject);
    switch (const CK_OBJECT_CLASS objectClass = attributes.GetAttributeLong(CKA_CLASS)) {
    case CKO_DATA:
        return;
    case CKO_CERTIFICATE:
        return CheckCertificate(attributes);
    case CKO_PUBLIC_KEY:
        return CheckPublicKey(attributes);
    case CKO_PRIVATE_KEY:
        return CheckPrivateKey(attributes);
    case CKO_SECRET_KEY:
        return CheckSecretKey(attributes);
    case CKO_HW_FEATURE:
        return CheckRules(attributes, kHardwareFeature);
    case CKO_DOMAIN_PARAMETERS:
        return CheckRules(attributes, kDomainParameters);
    default:
        Log("%s: Object with objectClass 0x%X cnot supproted\n", objectClass);
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
}

} // namespace vk::AttributeFactory
