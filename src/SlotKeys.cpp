// Generating, deriving, wrapping and unwrapping keys, and random numbers.
#include "Slot.h"

namespace vk {

namespace {

// What a wrapping or unwrapping key demands of the keys that pass through it.
AttributeList GetKeyTemplate(const AppletObject& key, CK_ATTRIBUTE_TYPE type)
{
    std::optional<AttributeList> demanded = key.GetAttributes().GetTemplateAttribute(type);
    // Unwrapping gets this same code when the template cannot be had, before its own comparison is
    // made.
    Require(demanded.has_value(), CKR_KEY_NOT_WRAPPABLE);
    // The move is needed because the list lives inside the optional, and a plain return would copy
    // it.
    return std::move(*demanded);
}

} // namespace

CK_OBJECT_HANDLE Slot::GenerateKey(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism,
                                   const AttributeList& keyTemplate)
{
    // Checked before the driver is called, so that a refused template leaves no key behind.
    const SessionState session = CheckTemplateAccess(hSession, keyTemplate);
    // A driver may store the key unless the template forbids it.
    const CardLock card = keyTemplate.HasAttributeBool(CKA_TOKEN, false) ? CardLock() : LockCard();
    return AddObjects(session, {GetOperationFactory().GenerateKey(mechanism, keyTemplate)});
}

void Slot::GenerateKeyPair(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism,
                           const AttributeList& publicTemplate, const AttributeList& privateTemplate,
                           CK_OBJECT_HANDLE& hPublicKey, CK_OBJECT_HANDLE& hPrivateKey)
{
    const SessionState session = CheckTemplateAccess(hSession, publicTemplate);
    // The result is dropped because it describes the same session as the one above; only the check
    // matters.
    CheckTemplateAccess(hSession, privateTemplate);

    // Taken whatever the templates say, unlike in GenerateKey.
    const CardLock card = LockCard();
    const KeyPair keys = GetOperationFactory().GenerateKeyPair(mechanism, publicTemplate, privateTemplate);
    // The order in the list matters: AddObjects returns the first of consecutive handles, so if
    // the private key gets 7, the public key has 8.
    hPrivateKey = AddObjects(session, {keys.privateKey, keys.publicKey});
    hPublicKey = hPrivateKey + 1;
}

CK_OBJECT_HANDLE Slot::DeriveKey(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hBaseKey,
                                 const AttributeList& keyTemplate)
{
    const SessionState session = CheckTemplateAccess(hSession, keyTemplate);
    const ObjectPtr baseKey = GetObject(hBaseKey);
    Require(baseKey->HasAttributeBool(CKA_DERIVE, true), CKR_KEY_TYPE_INCONSISTENT);
    CheckObjectAccess(hSession, *baseKey, Access::Use);

    const CardLock card = LockCardIfToken(keyTemplate);
    // Every key entered during this call, so that a failure can take all of them back.
    std::map<CK_OBJECT_HANDLE, ObjectPtr> made;
    // Runs if anything below throws before Commit. Suppose the driver enters keys 11 and 12 and
    // then fails: both handles are removed first and both keys destroyed after, so no thread can
    // look up a key that is already destroyed. Being declared after the card lock, it runs while
    // that lock, if taken, is still held.
    Rollback discard([&] {
        for (const auto& [handle, key] : made)
            RemoveObject(handle);
        for (const auto& [handle, key] : made)
            GetOperationFactory().DestroyObject(key);
    });
    // Handed to the driver for mechanisms that make several keys and return their handles through
    // the parameter. It refers to locals of this call, so it must not be kept beyond it.
    const KeyCreator enter = [&](const ObjectPtr& key) {
        const CK_OBJECT_HANDLE handle = AddObjects(session, {key});
        made.emplace(handle, key);
        return handle;
    };

    const ObjectPtr derived = GetOperationFactory().DeriveKey(mechanism, baseKey, keyTemplate, enter);
    // A null result means that the driver has no single key to return. Otherwise the key goes
    // through the same function as the rest.
    const CK_OBJECT_HANDLE hDerived = derived ? enter(derived) : CK_INVALID_HANDLE;
    // From here on the keys stay.
    discard.Commit();
    return hDerived;
}

void Slot::WrapKey(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hWrappingKey,
                   CK_OBJECT_HANDLE hKey, CK_BYTE* pWrappedKey, CK_ULONG& wrappedKeyLength)
{
    const ObjectPtr wrappingKey = GetObject(hWrappingKey);
    Require(wrappingKey->HasAttributeBool(CKA_WRAP, true), CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
    CheckObjectAccess(hSession, *wrappingKey, Access::Use);

    const ObjectPtr key = GetObject(hKey);
    Require(key->HasAttributeBool(CKA_EXTRACTABLE, true), CKR_KEY_TYPE_INCONSISTENT);
    CheckObjectAccess(hSession, *key, Access::Use);

    // A key marked this way may leave only under a wrapping key that has CKA_TRUSTED.
    if (key->HasAttributeBool(CKA_WRAP_WITH_TRUSTED, true))
        Require(wrappingKey->HasAttributeBool(CKA_TRUSTED, true), CKR_KEY_NOT_WRAPPABLE);
    // The key itself must have what the wrapping key's template demands.
    Require(key->Contains(GetKeyTemplate(*wrappingKey, CKA_WRAP_TEMPLATE)), CKR_KEY_HANDLE_INVALID);

    const ObjectPtr parameterKey = GetParameterKey(mechanism);
    // A second key is optional, but one that is named must be allowed to wrap as well.
    Require(!parameterKey || parameterKey->HasAttributeBool(CKA_WRAP, true), CKR_MECHANISM_PARAM_INVALID);

    GetOperationFactory().WrapKey(mechanism, wrappingKey, key, parameterKey, pWrappedKey, wrappedKeyLength);
}

CK_OBJECT_HANDLE Slot::UnwrapKey(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism,
                                 CK_OBJECT_HANDLE hUnwrappingKey, ByteView wrappedKey, const AttributeList& keyTemplate)
{
    const SessionState session = CheckTemplateAccess(hSession, keyTemplate);
    const ObjectPtr unwrappingKey = GetObject(hUnwrappingKey);
    Require(unwrappingKey->HasAttributeBool(CKA_UNWRAP, true), CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
    CheckObjectAccess(hSession, *unwrappingKey, Access::Use);

    // The new key does not exist yet, so the demands are compared with the caller's template
    // instead, and before the driver is called.
    if (!keyTemplate.Contains(GetKeyTemplate(*unwrappingKey, CKA_UNWRAP_TEMPLATE))) {
        Log("%s: Unwraping key CKA_UNWRAP_TEMPLATE does not match key template\n");
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }

    const ObjectPtr parameterKey = GetParameterKey(mechanism);
    // Only this mechanism ties the key type; with others the template's type is left to the
    // driver.
    if (mechanism.mechanism == CKM_GOSTR3410_KEY_WRAP && keyTemplate.GetAttributeLong(CKA_KEY_TYPE) != CKK_GOST28147) {
        Log("%s: Key template musth have CKK_GOST28147 in CKA_KEY_TYPE\n");
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }

    const CardLock card = LockCardIfToken(keyTemplate);
    const ObjectPtr key =
        GetOperationFactory().UnwrapKey(mechanism, unwrappingKey, parameterKey, wrappedKey, keyTemplate);
    Assert(key, "pObject");

    // A card may unwrap into an object that is already listed.
    const RWLock::WriteGuard guard(m_ObjectLock);
    const AppletObjectID& id = key->GetID();
    // An object with an ID is looked up by it, since the driver may return a new object for a
    // listed key. Without an ID only the very same object can match. A match returns the existing
    // handle, so one key does not get two.
    const CK_OBJECT_HANDLE hListed = id.IsEmpty() ? m_Objects.HandleOf(key) : m_Objects.FindByID(id);
    return hListed != CK_INVALID_HANDLE ? hListed : AddObjects(session, {key});
}

// The other party's key of a GOST key transport, if the parameter names one.
ObjectPtr Slot::GetParameterKey(const CK_MECHANISM& mechanism) const
{
    // Other mechanisms carry other parameter structures, which must not be read as this one. Null
    // tells the callers that there is no second key.
    if (mechanism.mechanism != CKM_GOSTR3410_KEY_WRAP)
        return nullptr;
    const CK_OBJECT_HANDLE hKey = GetParameter<CK_GOSTR3410_KEY_WRAP_PARAMS>(mechanism).hKey;
    return hKey == CK_INVALID_HANDLE ? nullptr : GetObject(hKey);
}

void Slot::GenerateRandom(MutableByteView out)
{
    GetOperationFactory().GenerateRandom(out);
}

} // namespace vk
