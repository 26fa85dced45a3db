// What the calls that make, derive, wrap and unwrap keys ask of their mechanisms and templates.
#include "AttributeFactoryRules.h"
#include "Tools/Error.h"

namespace vk::AttributeFactory {
namespace {

// The parameter that a mechanism must carry. A size of 0 stands for none at all.
struct Parameter
{
    size_t size;
    const char* message;
};

#define VK_RECORD(Record)                                                                                              \
    Parameter                                                                                                          \
    {                                                                                                                  \
        sizeof(Record), "%s: Mechanism must have parameter " #Record "\n"                                              \
    }

constexpr size_t GOST_IV_SIZE = 8;

constexpr Parameter kNoParameter{0, "%s: Mechanism doest not have a parameter\n"};
constexpr Parameter kVersion{sizeof(CK_VERSION), "%s: Mechanism must have a parameter CK_VERSION\n"};
constexpr Parameter kKeyTransport{sizeof(CK_GOSTR3410_KEY_WRAP_PARAMS),
                                  "%s: Mechanism must have a parameter CK_GOSTR3410_KEY_WRAP_PARAMS\n"};
constexpr Parameter kWrapIv{GOST_IV_SIZE,
                            "%s: Mechanism must have a parameter - initialization vector 8 bytes length\n"};
constexpr Parameter kNoWrapIv{0, "%s: Non zero parameter length with NULL paramater\n"};

// clang-format off
constexpr Rule kGeneratedKey[] = {
    VK_ABSENT(CKA_LOCAL),
    VK_ABSENT(CKA_KEY_GEN_MECHANISM),
    VK_ABSENT(CKA_ALWAYS_SENSITIVE),
    VK_ABSENT(CKA_NEVER_EXTRACTABLE),
    VK_ABSENT(CKA_VALUE),
    VK_ABSENT(CKA_KEY_TYPE),
    VK_ABSENT(CKA_CLASS),
};
constexpr Rule kGeneratedAesKey[] = {
    VK_PRESENT(CKA_VALUE_LEN, CKR_TEMPLATE_INCOMPLETE),
};
constexpr OID::Entry kGeneratedKeySBoxes[] = {
    OID::kGost28147CryptoProA, OID::kGost28147CryptoProB, OID::kGost28147CryptoProC, OID::kGost28147CryptoProD,
    OID::kGost28147Test, OID::kGost28147Set101,
};

constexpr Rule kPublicHalf[] = {
    VK_ABSENT(CKA_LOCAL),
    VK_ABSENT(CKA_KEY_GEN_MECHANISM),
    VK_ABSENT(CKA_VALUE),
    VK_ABSENT(CKA_CLASS),
};
constexpr Rule kRsaPublicHalf[] = {
    VK_PRESENT(CKA_MODULUS_BITS, CKR_TEMPLATE_INCONSISTENT),
    VK_ABSENT(CKA_MODULUS),
};
constexpr Rule kEcPublicHalf[] = {
    VK_PRESENT(CKA_EC_PARAMS, CKR_TEMPLATE_INCONSISTENT),
    VK_ABSENT(CKA_EC_POINT),
};
constexpr Rule kGostPublicHalf[] = {
    VK_PRESENT(CKA_GOSTR3410_PARAMS, CKR_TEMPLATE_INCONSISTENT),
    VK_PRESENT(CKA_GOSTR3411_PARAMS, CKR_TEMPLATE_INCONSISTENT),
};

constexpr Rule kPrivateHalf[] = {
    VK_ABSENT(CKA_LOCAL),
    VK_ABSENT(CKA_KEY_GEN_MECHANISM),
    VK_ABSENT(CKA_ALWAYS_SENSITIVE),
    VK_ABSENT(CKA_NEVER_EXTRACTABLE),
    VK_ABSENT(CKA_VALUE),
};
constexpr Rule kRsaPrivateHalf[] = {
    VK_ABSENT(CKA_MODULUS),
    VK_ABSENT(CKA_PUBLIC_EXPONENT),
    VK_ABSENT(CKA_PRIVATE_EXPONENT),
    VK_ABSENT(CKA_PRIME_1),
    VK_ABSENT(CKA_PRIME_2),
    VK_ABSENT(CKA_EXPONENT_1),
    VK_ABSENT(CKA_EXPONENT_2),
    VK_ABSENT(CKA_COEFFICIENT),
};
constexpr Rule kEcPrivateHalf[] = {
    VK_ABSENT(CKA_EC_POINT),
    VK_ABSENT(CKA_EC_PARAMS),
};

constexpr Rule kUnwrappedKey[] = {
    VK_PRESENT(CKA_CLASS, CKR_TEMPLATE_INCONSISTENT),
    VK_PRESENT(CKA_KEY_TYPE, CKR_TEMPLATE_INCONSISTENT),
    VK_ABSENT(CKA_LOCAL),
    VK_ABSENT(CKA_KEY_GEN_MECHANISM),
    VK_ABSENT(CKA_ALWAYS_SENSITIVE),
    VK_ABSENT(CKA_NEVER_EXTRACTABLE),
};
// clang-format on

struct KeyPairRules
{
    CK_MECHANISM_TYPE mechanism;
    Rules publicHalf;
    Rules privateHalf;
};

constexpr KeyPairRules kKeyPairs[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, kRsaPublicHalf, kRsaPrivateHalf},
    {CKM_EC_KEY_PAIR_GEN, kEcPublicHalf, kEcPrivateHalf},
    {CKM_GOSTR3410_KEY_PAIR_GEN, kGostPublicHalf, {}},
    {CKM_GOSTR3410_12_KEY_PAIR_GEN, kGostPublicHalf, {}},
};

struct Derivation
{
    CK_MECHANISM_TYPE mechanism;
    Parameter parameter;
};

// Other derivations check their parameters themselves.
constexpr Derivation kDerivations[] = {
    {CKM_TLS_PRF, VK_RECORD(CK_TLS_PRF_PARAMS)},
    {CKM_TLS_MASTER_KEY_DERIVE, VK_RECORD(CK_SSL3_MASTER_KEY_DERIVE_PARAMS)},
    {CKM_TLS_MASTER_KEY_DERIVE_DH, VK_RECORD(CK_SSL3_MASTER_KEY_DERIVE_PARAMS)},
    {CKM_TLS_KEY_AND_MAC_DERIVE, VK_RECORD(CK_SSL3_KEY_MAT_PARAMS)},
    {CKM_GOSTR3410_DERIVE, VK_RECORD(CK_GOSTR3410_DERIVE_PARAMS)},
    {CKM_TLS_GOST_MASTER_KEY_DERIVE, VK_RECORD(CK_TLS_GOST_MASTER_KEY_DERIVE_PARAMS)},
    {CKM_TLS_GOST_PRF, VK_RECORD(CK_TLS_GOST_PRF_PARAMS)},
};

template <class Row, size_t N>
const Row* FindRow(const Row (&table)[N], const CK_MECHANISM& mechanism)
{
    const Row* row = std::ranges::find(table, CK_MECHANISM_TYPE{mechanism.mechanism}, &Row::mechanism);
    return row == std::end(table) ? nullptr : row;
}

void CheckParameter(const CK_MECHANISM& mechanism, const Parameter& wanted)
{
    const bool given = mechanism.pParameter != nullptr;
    if (given != (wanted.size != 0) || mechanism.ulParameterLen != wanted.size) {
        Log(wanted.message);
        Raise(CKR_MECHANISM_PARAM_INVALID);
    }
}

[[noreturn]] void RefuseMechanism(const CK_MECHANISM& mechanism)
{
    Log("%s: Unsupported mechanism: 0x%X\n", mechanism.mechanism);
    Raise(CKR_MECHANISM_INVALID);
}

} // namespace

void CheckGenerateKeyTemplate(const CK_MECHANISM& mechanism, const AttributeList& attributes)
{
    CheckRules(attributes, kGeneratedKey);
    switch (mechanism.mechanism) {
    case CKM_AES_KEY_GEN:
        CheckParameter(mechanism, kNoParameter);
        CheckRules(attributes, kGeneratedAesKey);
        return CheckAesKeySize(attributes.GetAttributeLong(CKA_VALUE_LEN), CKR_KEY_TYPE_INCONSISTENT);
    case CKM_DES2_KEY_GEN:
    case CKM_DES3_KEY_GEN:
        return CheckParameter(mechanism, kNoParameter);
    case CKM_GOST28147_KEY_GEN:
        CheckParameter(mechanism, kNoParameter);
        return CheckOidAttribute(attributes, CKA_GOST28147_PARAMS, kGeneratedKeySBoxes);
    case CKM_TLS_PRE_MASTER_KEY_GEN:
    case CKM_TLS_GOST_PRE_MASTER_KEY_GEN:
        if (attributes.HasAttributeBool(CKA_TOKEN, true)) {
            Log("%s: Object cannot have CK_TRUE in CKA_TOKEN\n");
            Raise(CKR_MECHANISM_INVALID);
        }
        return CheckParameter(mechanism, kVersion);
    default:
        RefuseMechanism(mechanism);
    }
}

void CheckGenerateKeyPairPublicTemplate(const CK_MECHANISM& mechanism, const AttributeList& attributes)
{
    CheckRules(attributes, kPublicHalf);
    const KeyPairRules* rules = FindRow(kKeyPairs, mechanism);
    Require(rules, CKR_MECHANISM_INVALID);
    CheckRules(attributes, rules->publicHalf);
}

void CheckGenerateKeyPairPrivateTemplate(const CK_MECHANISM& mechanism, const AttributeList& attributes)
{
    CheckRules(attributes, kPrivateHalf);
    const KeyPairRules* rules = FindRow(kKeyPairs, mechanism);
    if (!rules)
        RefuseMechanism(mechanism);
    CheckParameter(mechanism, kNoParameter);
    CheckRules(attributes, rules->privateHalf);
}

void CheckDeriveKeyTemplate(const CK_MECHANISM& mechanism, const AttributeList& attributes)
{
    const bool masterKey =
        mechanism.mechanism == CKM_TLS_MASTER_KEY_DERIVE || mechanism.mechanism == CKM_TLS_MASTER_KEY_DERIVE_DH;
    if (masterKey && attributes.HasAttribute(CKA_SENSITIVE) == attributes.HasAttribute(CKA_EXTRACTABLE)) {
        Log("%s: Attributes CKA_SENSITIVE and CKA_EXTRACTABLE must be set or not set\n");
        Raise(CKR_TEMPLATE_INCOMPLETE);
    }
    if (const Derivation* derivation = FindRow(kDerivations, mechanism))
        CheckParameter(mechanism, derivation->parameter);
}

void CheckUnwrapKeyTemplate(const CK_MECHANISM& mechanism, const AttributeList& attributes)
{
    CheckRules(attributes, kUnwrappedKey);
    CheckWrapMechanism(mechanism);
}

void CheckWrapMechanism(const CK_MECHANISM& mechanism)
{
    switch (mechanism.mechanism) {
    case CKM_GOSTR3410_KEY_WRAP:
        return CheckParameter(mechanism, kKeyTransport);
    case CKM_GOST28147_KEY_WRAP:
        return CheckParameter(mechanism, mechanism.pParameter ? kWrapIv : kNoWrapIv);
    default:
        Log("%s: Invalid wrap mechanism (%.08X)\n", mechanism.mechanism);
        Raise(CKR_MECHANISM_INVALID);
    }
}

} // namespace vk::AttributeFactory
