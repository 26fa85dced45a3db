/*
 * Makes, derives, wraps and unwraps keys in host memory, choosing the work by mechanism type.
 * Generation is done here from a table and the factory's random bytes, while derivation and
 * wrapping go on to the TLS, UEK and GOST functions once the arguments are checked. Calls that
 * would yield a new key first refuse a template that asks for a token object. No state is kept
 * between calls, and failures leave as exceptions that carry a CKR code.
 */
#include "Software/SWKeyFactory.h"

#include "Operations/OperationFactory.h"
#include "Software/GostWrapUnwrap.h"
#include "Software/TLS.h"
#include "Software/UEK.h"
#include "Tools/Functions.h"

#include <algorithm>

namespace vk::SWKeyFactory {
namespace {

// Key sizes are in bits.
constexpr MechanismEntry kMechanisms[] = {
    {CKM_GOST28147_KEY_GEN, 0, 0, CKF_GENERATE},
    {CKM_AES_KEY_GEN, 128, 256, CKF_GENERATE},
    {CKM_DES2_KEY_GEN, 128, 128, CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 192, 192, CKF_GENERATE},
    {CKM_TLS_PRE_MASTER_KEY_GEN, 0, 0, CKF_HW | CKF_GENERATE},
    {CKM_TLS_KEY_AND_MAC_DERIVE, 0, 0, CKF_HW | CKF_DERIVE},
    {CKM_TLS_MASTER_KEY_DERIVE, 0, 0, CKF_HW | CKF_DERIVE},
    {CKM_TLS_PRF, 0, 0, CKF_HW | CKF_DERIVE},
    {CKM_TLS_MASTER_KEY_DERIVE_DH, 0, 0, CKF_HW | CKF_DERIVE},
    {CKM_TLS_GOST_PRE_MASTER_KEY_GEN, 0, 0, CKF_HW | CKF_GENERATE},
    {CKM_TLS_GOST_KEY_AND_MAC_DERIVE, 0, 0, CKF_HW | CKF_DERIVE},
    {CKM_TLS_GOST_MASTER_KEY_DERIVE, 0, 0, CKF_HW | CKF_DERIVE},
    {CKM_TLS_GOST_PRF, 0, 0, CKF_HW | CKF_DERIVE},
    {CKM_UEK_DERIVE, 0, 0, CKF_DERIVE},
    {CKM_GOSTR3410_KEY_WRAP, 0, 0, CKF_WRAP | CKF_UNWRAP},
    {CKM_GOST28147_KEY_WRAP, 0, 0, CKF_WRAP | CKF_UNWRAP},
};

// What GenerateKey needs to know of one mechanism. The size is in bytes, unlike the bits of
// kMechanisms: CKM_DES2_KEY_GEN has 128 there and 16 here.
struct KeyKind
{
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    CK_ULONG size;
};

// Marks a row whose length comes from CKA_VALUE_LEN, as AES has keys of several lengths.
constexpr CK_ULONG kSizeFromTemplate = 0;

// Each CKF_GENERATE entry of kMechanisms has its row here. A generator registered without one
// would be announced and then refused with CKR_MECHANISM_INVALID.
constexpr KeyKind kKeyKinds[] = {
    {CKM_AES_KEY_GEN, CKK_AES, kSizeFromTemplate},
    {CKM_GOST28147_KEY_GEN, CKK_GOST28147, 32},
    {CKM_DES2_KEY_GEN, CKK_DES2, 16},
    {CKM_DES3_KEY_GEN, CKK_DES3, 24},
    {CKM_TLS_PRE_MASTER_KEY_GEN, CKK_GENERIC_SECRET, 48},
    {CKM_TLS_GOST_PRE_MASTER_KEY_GEN, CKK_GENERIC_SECRET, 48},
};

// Nothing made here reaches a card, and a caller who asked for that must not believe that it did.
void RequireSessionKey(const AttributeList& keyTemplate, SourcePosition where = SourcePosition::Current())
{
    // Only an explicit CKA_TOKEN of true is refused.
    Require(!keyTemplate.HasAttributeBool(CKA_TOKEN, true), CKR_TEMPLATE_INCONSISTENT, where);
}

} // namespace

void Register(const MechanismRegistrar& registrar)
{
    for (const MechanismEntry& entry : kMechanisms)
        registrar(entry);
}

ObjectPtr GenerateKey(OperationFactory& factory, const CK_MECHANISM& mechanism, const AttributeList& keyTemplate)
{
    // The class must come from the template, since nothing below sets it.
    Assert(keyTemplate.HasAttribute(CKA_CLASS), "attributes.HasAttribute(0x00000000)");
    const KeyKind* kind = std::ranges::find(kKeyKinds, mechanism.mechanism, &KeyKind::mechanism);
    Require(kind != std::end(kKeyKinds), CKR_MECHANISM_INVALID);
    RequireSessionKey(keyTemplate);

    Bytes value(kind->size == kSizeFromTemplate ? keyTemplate.GetAttributeLong(CKA_VALUE_LEN) : kind->size);
    factory.GenerateRandom(value);
    if (mechanism.mechanism == CKM_TLS_PRE_MASTER_KEY_GEN) {
        // A server refuses a pre-master secret that does not open with the version that the client offered.
        const auto version = GetParameter<CK_VERSION>(mechanism);
        // Overwrites the first two of the 48 random bytes, so 46 stay random: version 3.1 gives 03
        // 01 at the front. The GOST pre-master secret keeps all 48.
        CopyTo(value, std::array{version.major, version.minor});
    }

    // Works on a copy, so the caller's template stays as it was while type and value are set over
    // its entries.
    AttributeList key = keyTemplate;
    key.SetAttributeLong(CKA_KEY_TYPE, kind->keyType);
    key.SetAttribute(CKA_VALUE, value);
    // The template need not state the length of a generic secret, because the table fixes it at
    // 48.
    if (kind->keyType == CKK_GENERIC_SECRET)
        key.SetAttributeLong(CKA_VALUE_LEN, kind->size);
    return std::make_shared<AppletObject>(std::move(key));
}

// Sends the mechanism to its derivation with the base key's attributes. The PRF cases skip the
// template check because they make no key object, only bytes in the caller's buffer.
ObjectPtr DeriveKey(OperationFactory& factory, const CK_MECHANISM& mechanism, const ObjectPtr& baseKey,
                    const AttributeList& keyTemplate, const KeyCreator& keyCreator)
{
    Assert(baseKey, "pBaseKey");
    const AttributeList base = baseKey->GetAttributes();

    switch (mechanism.mechanism) {
    case CKM_TLS_MASTER_KEY_DERIVE:
    case CKM_TLS_GOST_MASTER_KEY_DERIVE:
        RequireSessionKey(keyTemplate);
        return TlsMasterKeyDerive(factory, mechanism, base, keyTemplate);
    case CKM_TLS_KEY_AND_MAC_DERIVE:
        // This derivation hands out its keys as handles, which only the creator can supply, so a
        // missing one is refused before any work.
        Require(keyCreator, CKR_GENERAL_ERROR);
        RequireSessionKey(keyTemplate);
        TlsKeyAndMacDerive(factory, mechanism, base, keyTemplate, keyCreator);
        return nullptr;
    case CKM_TLS_GOST_KEY_AND_MAC_DERIVE:
        Require(keyCreator, CKR_GENERAL_ERROR);
        RequireSessionKey(keyTemplate);
        TlsGostKeyAndMacDerive(factory, mechanism, base, keyTemplate, keyCreator);
        return nullptr;
    case CKM_TLS_PRF:
    case CKM_TLS_GOST_PRF:
        TlsPrfDerive(factory, mechanism, base);
        return nullptr;
    case CKM_UEK_DERIVE:
        RequireSessionKey(keyTemplate);
        return UekDerive(factory, mechanism, base, keyTemplate);
    default: // CKM_TLS_MASTER_KEY_DERIVE_DH too, although it is listed
        Raise(CKR_MECHANISM_INVALID);
    }
}

void WrapKey(OperationFactory& factory, const CK_MECHANISM& mechanism, const ObjectPtr& wrappingKey,
             const ObjectPtr& key, const ObjectPtr& parameterKey, CK_BYTE* pWrappedKey, CK_ULONG& wrappedKeyLength)
{
    Assert(wrappingKey, "pWrappingKey");
    Assert(key, "pKeyToWrap");

    // The caller's capacity has to be saved now: CheckOutputBuffer gets the address of the length,
    // and the real size is written over it later.
    const CK_ULONG room = wrappedKeyLength;
    Bytes wrapped;
    if (mechanism.mechanism == CKM_GOSTR3410_KEY_WRAP) {
        const auto parameter = GetParameter<CK_GOSTR3410_KEY_WRAP_PARAMS>(mechanism);
        // The size is worked out before wrapping, so a call that CheckOutputBuffer ends here costs
        // no cryptography.
        const size_t bound = GetGostR3410WrappedKeySize(parameter, key, wrappingKey, parameterKey);
        if (!CheckOutputBuffer(pWrappedKey, &wrappedKeyLength, bound))
            return;
        wrapped = GostR3410WrapKey(factory, parameter, wrappingKey, key, parameterKey);
    } else {
        Require(mechanism.mechanism == CKM_GOST28147_KEY_WRAP, CKR_MECHANISM_INVALID);
        if (!CheckOutputBuffer(pWrappedKey, &wrappedKeyLength, GetGost28147WrappedKeySize()))
            return;
        wrapped = Gost28147WrapKey(factory, mechanism, wrappingKey, key);
    }

    // Set before the check, so that a caller who gets CKR_BUFFER_TOO_SMALL also learns the length
    // needed.
    wrappedKeyLength = static_cast<CK_ULONG>(wrapped.size());
    Require(wrapped.size() <= room, CKR_BUFFER_TOO_SMALL);
    CopyTo({pWrappedKey, room}, wrapped);
}

// The template is checked before any unwrapping. Only the GOST R 34.10 transport uses
// `parameterKey`; the GOST 28147 path ignores it.
ObjectPtr UnwrapKey(OperationFactory& factory, const CK_MECHANISM& mechanism, const ObjectPtr& unwrappingKey,
                    const ObjectPtr& parameterKey, ByteView wrappedKey, const AttributeList& keyTemplate)
{
    Assert(unwrappingKey, "pUnwrappingKey");
    RequireSessionKey(keyTemplate);

    if (mechanism.mechanism == CKM_GOSTR3410_KEY_WRAP) {
        const auto parameter = GetParameter<CK_GOSTR3410_KEY_WRAP_PARAMS>(mechanism);
        return GostR3410UnwrapKey(factory, parameter, unwrappingKey, parameterKey, wrappedKey, keyTemplate);
    }
    Require(mechanism.mechanism == CKM_GOST28147_KEY_WRAP, CKR_MECHANISM_INVALID);
    return Gost28147UnwrapKey(factory, mechanism, unwrappingKey, wrappedKey, keyTemplate);
}

} // namespace vk::SWKeyFactory
