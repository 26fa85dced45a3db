// Objects and the keys behind them: creating, importing, generating, changing and destroying.
#include "Applets/Ferrox2/Ferrox2.h"

#include "Applets/Ferrox2/FX2FSReader.h"

namespace vk::FX2 {
namespace {

void SetBools(AttributeList& attributes, bool value, std::initializer_list<CK_ATTRIBUTE_TYPE> types)
{
    for (const CK_ATTRIBUTE_TYPE type : types)
        attributes.SetAttributeBool(type, value);
}

// Overwrites whatever the template said about these four attributes, so a caller cannot ask for an
// extractable key through it.
void MarkAsSensitive(AttributeList& key)
{
    key.SetAttributeBool(CKA_EXTRACTABLE, false);
    SetBools(key, true, {CKA_NEVER_EXTRACTABLE, CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE});
}

// Logs the complaint with its arguments, then raises CKR_TEMPLATE_INCONSISTENT at the position the
// complaint carries, so the error names the check that failed.
template <class... Arguments>
void RequireConsistent(bool condition, LogFormat complaint, const Arguments&... arguments)
{
    if (!condition) {
        Log(complaint, arguments...);
        Raise(CKR_TEMPLATE_INCONSISTENT, complaint.position);
    }
}

// Both lists must match here because KeyAlgorithmOf does not reject anything itself.
void CheckGostParams(const AttributeList& key)
{
    RequireConsistent(OID::IsInList(kCurves, key.GetAttribute(CKA_GOSTR3410_PARAMS)),
                      "%s: Unsupported CKA_GOSTR3410_PARAMS value\n");
    RequireConsistent(OID::IsInList(kDigestParameters, key.GetAttribute(CKA_GOSTR3411_PARAMS)),
                      "%s: Unsupported CKA_GOSTR3411_PARAMS value\n");
}

// Answers 2012 for the one digest parameter set of that standard and 2001 for every other value.
// The answer is meaningful only for attributes that pass CheckGostParams.
Apdu::KeyAlgorithm KeyAlgorithmOf(const AttributeList& key)
{
    return Equal(key.GetAttribute(CKA_GOSTR3411_PARAMS), OID::kGostR3411_2012_256) ? Apdu::KA_Gost3410_2012
                                                                                   : Apdu::KA_Gost3410_2001;
}

// Works on its own copy of the template and overrides the key type and CKA_LOCAL in it, whatever
// the caller supplied.
AttributeList GeneratedKey(AttributeList keyTemplate, CK_KEY_TYPE type)
{
    keyTemplate.SetAttributeLong(CKA_KEY_TYPE, type);
    keyTemplate.SetAttributeBool(CKA_LOCAL, true);
    return keyTemplate;
}

// The GOST parameters are taken from the public template and replace those in the private one, so
// the two halves of a pair cannot disagree. A parameter missing from the public template leaves
// the private one as it was.
AttributeList GeneratedPrivateKey(const AttributeList& privateTemplate, const AttributeList& publicTemplate)
{
    AttributeList key = GeneratedKey(privateTemplate, CKK_GOSTR3410);
    MarkAsSensitive(key);
    for (const CK_ATTRIBUTE_TYPE type : {CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS, CKA_GOST28147_PARAMS}) {
        if (const Bytes* value = publicTemplate.FindAttribute(type))
            key.SetAttribute(type, *value);
    }
    return key;
}

} // namespace

AttributeList Ferrox2::VirtualSecretKeyAttributes()
{
    AttributeList key;
    key.SetAttributeLong(CKA_CLASS, CKO_SECRET_KEY);
    key.SetAttributeLong(CKA_KEY_TYPE, CKK_GOST28147);
    key.SetAttribute(CKA_ID, AsBytes("VSKO"));
    SetBools(key, true,
             {CKA_TOKEN, CKA_PRIVATE, CKA_LOCAL, CKA_EXTRACTABLE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY});
    // Starts as not loaded: the object is there from construction, before any session key is.
    SetBools(key, false, {CKA_NEVER_EXTRACTABLE, CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE, CKA_VK_KEY_LOADED});
    return key;
}

AttributeList Ferrox2::VirtualCertificatePublicKeyAttributes()
{
    AttributeList key;
    key.SetAttributeLong(CKA_CLASS, CKO_PUBLIC_KEY);
    key.SetAttribute(CKA_ID, AsBytes("VPKO"));
    SetBools(key, true, {CKA_VERIFY, CKA_EXTRACTABLE});
    // While CKA_VK_KEY_LOADED is false, IssuerKeyNumber refuses this key, so it cannot check a
    // certificate until one has been loaded into it.
    SetBools(key, false,
             {CKA_PRIVATE, CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE, CKA_VK_KEY_LOADED});
    return key;
}

// Picks the access rights from the role and the class. A public or secret key stored by the SO
// gets kSharedKeyAccess; the same public key stored by the user gets the mask for that role and
// its CKA_PRIVATE value.
TokenObjectPtr Ferrox2::BuildTokenObject(AppletObjectID id, KeyReference key, const AttributeList& attributes) const
{
    const CK_OBJECT_CLASS objectClass = attributes.GetAttributeLong(CKA_CLASS);
    const CK_USER_TYPE userType = pLoginState->GetUserType();
    // The SO brings such keys in for the user.
    const bool shared = userType == CKU_SO && (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_SECRET_KEY);
    const uint16_t access =
        shared ? Apdu::kSharedKeyAccess : Apdu::GetAccessMask(userType, attributes.HasAttributeBool(CKA_PRIVATE, true));
    return std::make_shared<TokenObject>(std::move(id), access, key, attributes);
}

TokenObjectPtr Ferrox2::StoreNewObject(KeyReference key, const AttributeList& attributes)
{
    // The file number is looked up anew for each object, so when two are stored in a row the first
    // must be written before the second is built.
    TokenObjectPtr object = BuildTokenObject(Apdu::MakeObjectPath(m_pAPDU->FindFreeFileId()), key, attributes);
    // The false goes with a file that does not exist yet; SetAttributeValue passes true when it
    // rewrites one.
    object->Write(*m_pAPDU, attributes, false);
    return object;
}

void Ferrox2::DeleteObjectFile(const AppletObject& object)
{
    // DeleteFile takes no path and acts on the current selection, so the two calls must stay
    // together and in this order.
    m_pAPDU->SelectPath(object.GetID().GetBytes());
    m_pAPDU->DeleteFile();
}

ObjectPtr Ferrox2::CreateObject(const AttributeList& objectTemplate)
{
    switch (const CK_OBJECT_CLASS objectClass = objectTemplate.GetAttributeLong(CKA_CLASS)) {
    case CKO_DATA:
    case CKO_CERTIFICATE:
        // Data and certificates have no key behind them, hence the empty key reference.
        return ExecuteInTransaction([&] { return StoreNewObject({}, objectTemplate); });
    case CKO_PUBLIC_KEY:
        return ImportPublicKey(objectTemplate);
    case CKO_SECRET_KEY:
        return ImportSecretKey(objectTemplate);
    default:
        Log("%s: Unsupported object class 0x%X\n", objectClass);
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
}

// Only the SO may import. The key goes to the card first, since the object file records the number
// the card gave it. The value also stays among the attributes, as it is public.
ObjectPtr Ferrox2::ImportPublicKey(AttributeList attributes)
{
    RequireUser(CKU_SO);
    CheckGostParams(attributes);
    const Apdu::KeyAlgorithm algorithm = KeyAlgorithmOf(attributes);
    const Bytes value = attributes.GetAttribute(CKA_VALUE);
    attributes.SetAttributeBool(CKA_LOCAL, false);

    return ExecuteInTransaction([&] {
        return StoreNewObject({Kind::PublicKey, m_pAPDU->ImportPublicKey(algorithm, value)}, attributes);
    });
}

ObjectPtr Ferrox2::ImportSecretKey(AttributeList attributes)
{
    RequireUser(CKU_SO);
    const CK_KEY_TYPE type = attributes.GetAttributeLong(CKA_KEY_TYPE);
    RequireConsistent(type == CKK_GOST28147, "%s: Invalid key type: 0x%X (CKK_GOST28147 required)\n", type);
    const Bytes value = attributes.GetAttribute(CKA_VALUE);
    // Removed before the attributes reach StoreNewObject, so the key bytes go to the card's key
    // import and not into the object file.
    attributes.RemoveAttribute(CKA_VALUE);
    attributes.SetAttributeBool(CKA_LOCAL, false);
    MarkAsSensitive(attributes);

    return ExecuteInTransaction([&] {
        return StoreNewObject({Kind::SecretKey, m_pAPDU->ImportSecretKey(value)}, attributes);
    });
}

bool Ferrox2::CanDestroyObject(const ObjectPtr& object)
{
    // Compares pointers, not attributes, so an ordinary object that happens to carry the same
    // CKA_ID can still be destroyed.
    return object != m_pVirtualSecretKey && object != m_pVirtualCertificatePublicKey;
}

// Removes the object's file and, if the object owns it, the key too. For a generated pair,
// destroying the public half deletes just its file; destroying the private half deletes its file
// and the key that both share.
void Ferrox2::DestroyObject(const ObjectPtr& object)
{
    Require(CanDestroyObject(object), CKR_OBJECT_HANDLE_INVALID);
    // An empty ID means there is no file to delete.
    if (object->GetID().IsEmpty())
        return;

    const KeyReference key = CheckedCast<TokenObject>(object)->GetKey();
    // A key pair stays on the card until its private half goes.
    const bool ownsKey = key.kind == Kind::PublicKey || key.kind == Kind::SecretKey ||
                         (key.kind == Kind::KeyPair && object->HasAttributeLong(CKA_CLASS, CKO_PRIVATE_KEY));
    ExecuteInTransaction([&] {
        DeleteObjectFile(*object);
        if (ownsKey)
            m_pAPDU->DeleteKey(key);
    });
}

void Ferrox2::SetAttributeValue(const ObjectPtr& object, const AttributeList& changes)
{
    // The virtual keys have an empty ID and no file to rewrite, so they must not get here.
    Assert(!object->GetID().IsEmpty(), "pObject->GetID().IsEmpty() == false");
    ExecuteInTransaction([&] {
        // Merges the changes into a full copy and writes the complete list, so attributes that are
        // not mentioned keep their values.
        AttributeList attributes = object->GetAttributes();
        attributes.Merge(changes);
        CheckedCast<TokenObject>(object)->Write(*m_pAPDU, attributes, true);
    });
}

std::unique_ptr<AppletFSReader> Ferrox2::CreateFSReader()
{
    // The reader gets the very objects that CanDestroyObject compares by pointer; copies would
    // escape that check.
    return std::make_unique<FSReader>(m_pAPDU, m_pVirtualSecretKey, m_pVirtualCertificatePublicKey);
}

Offer<ObjectPtr> Ferrox2::GenerateKey(const CK_MECHANISM& mechanism, const AttributeList& keyTemplate)
{
    // Declined before the role check, so a mechanism that is not ours does not end in a login
    // error.
    if (mechanism.mechanism != CKM_GOST28147_KEY_GEN)
        return Decline(CKR_MECHANISM_INVALID);
    RequireUser(CKU_SO);
    RequireConsistent(keyTemplate.HasAttributeBool(CKA_TOKEN, true),
                      "%s: Secret key template must have CK_TRUE in CKA_TOKEN\n");
    RequireConsistent(keyTemplate.HasAttributeBool(CKA_PRIVATE, true),
                      "%s: Secret key template must have CK_TRUE in CKA_PRIVATE\n");

    // Built outside the transaction, then completed inside it once the card has produced the key.
    AttributeList key = GeneratedKey(keyTemplate, CKK_GOST28147);
    return ExecuteInTransaction([&] {
        Bytes value;
        const uint8_t number = m_pAPDU->GenerateSecretKey(value);
        key.SetAttribute(CKA_VALUE, value);
        return StoreNewObject({Kind::SecretKey, number}, key);
    });
}

// Checks everything it can on the host, then has the card make the pair and stores one object for
// each half. Each thing made has its own Rollback until both halves are stored.
KeyPair Ferrox2::GenerateKeyPair(const CK_MECHANISM& mechanism, const AttributeList& publicTemplate,
                                 const AttributeList& privateTemplate)
{
    Assert(publicTemplate.HasAttribute(CKA_CLASS), "publicTemplate.HasAttribute(0x00000000)");
    Assert(privateTemplate.HasAttribute(CKA_CLASS), "privateTemplate.HasAttribute(0x00000000)");
    RequireUser(CKU_USER);
    Require(mechanism.mechanism == CKM_GOSTR3410_KEY_PAIR_GEN, CKR_MECHANISM_INVALID);
    const Apdu::KeyAlgorithm algorithm = KeyAlgorithmOf(publicTemplate);
    // The curve and digest come from the public template, so a mechanism parameter has no meaning
    // here and is refused.
    Require(!mechanism.pParameter && mechanism.ulParameterLen == 0, CKR_MECHANISM_PARAM_INVALID);
    RequireConsistent(publicTemplate.HasAttributeBool(CKA_TOKEN, true) &&
                          privateTemplate.HasAttributeBool(CKA_TOKEN, true),
                      "%s: Private and public templates must have CK_TRUE in CKA_TOKEN\n");
    RequireConsistent(privateTemplate.HasAttributeBool(CKA_PRIVATE, true),
                      "%s: Private template must have CK_TRUE in CKA_PRIVATE\n");
    CheckGostParams(publicTemplate);

    AttributeList publicKey = GeneratedKey(publicTemplate, CKK_GOSTR3410);
    // Only a default: a CKA_PRIVATE given by the caller is kept.
    publicKey.SetAttributeBoolIfAbsent(CKA_PRIVATE, false);
    const AttributeList privateKey = GeneratedPrivateKey(privateTemplate, publicTemplate);
    // Handed to the card when the key is generated as well as being stored among the private
    // half's attributes.
    const bool alwaysAuthenticate = privateTemplate.HasAttributeBool(CKA_ALWAYS_AUTHENTICATE, true);

    return ExecuteInTransaction([&] {
        RefuseIfSecureMessaging("%s: C_GenerateKeyPair disabled if secure messaging enabled\n");
        // One key number serves both halves. Kind::KeyPair is what later tells DestroyObject that
        // the key must outlive the public object.
        const KeyReference key{Kind::KeyPair, m_pAPDU->GenerateKeyPair(algorithm, alwaysAuthenticate)};
        // A card that refuses a step is still there: what the call has made goes again.
        Rollback newKey([&] { m_pAPDU->DeleteKey(key); });
        publicKey.SetAttribute(CKA_VALUE, m_pAPDU->ReadPublicKey(key));
        KeyPair pair{.publicKey = StoreNewObject(key, publicKey)};
        // Rollbacks run in reverse order of declaration. If storing the private half fails, the
        // public file is deleted first and then the key.
        Rollback newPublicKey([&] { DeleteObjectFile(*pair.publicKey); });
        pair.privateKey = StoreNewObject(key, privateKey);
        // Both commits wait until the private half is stored; an earlier commit would leave a
        // public object or a key behind when that step fails.
        newPublicKey.Commit();
        newKey.Commit();
        return pair;
    });
}

} // namespace vk::FX2
