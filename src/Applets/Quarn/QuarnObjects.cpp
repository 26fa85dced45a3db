// Creating, generating, changing and destroying objects. Every change ends by moving the cache counters.
#include "Applets/Quarn/Freshness.h"
#include "Applets/Quarn/PackedAttributes.h"
#include "Applets/Quarn/Quarn.h"
#include "Applets/Quarn/QuarnFSReader.h"
#include "Applets/Quarn/TokenObjectFactory.h"
#include "Tools/Functions.h"

namespace vk {

namespace {

using KeyAlgorithm = QuarnAPDU::KeyAlgorithm;

constexpr ByteView kDefaultPublicExponent = "01 00 01"_hex;

void RequireStorable(const AttributeList& attributes)
{
    Require(CheckAttributeTypes(attributes), CKR_TEMPLATE_INCONSISTENT);
}

// Whether a private key gets a container. An identifier that cannot name one is refused before anything is written.
bool NamesContainer(const AttributeList& privateTemplate)
{
    const Bytes& id = privateTemplate.GetAttribute(CKA_ID, false);
    if (!id.empty())
        CMapFile::GuidFromId(id);
    return !id.empty();
}

// A generated key goes to the card unless its template says otherwise, and must then say so itself: the slot would
// take it for a session object.
void MarkGenerated(KeyObject& key, const CK_MECHANISM& mechanism)
{
    key.SetAttributeBool(CKA_LOCAL, true);
    key.SetAttributeLong(CKA_KEY_GEN_MECHANISM, mechanism.mechanism);
    if (!key.HasAttribute(CKA_TOKEN))
        key.SetAttributeBool(CKA_TOKEN, true);
}

struct Generation
{
    KeyAlgorithm algorithm;
    CK_KEY_TYPE keyType;
    Bytes parameters;
};

Generation PlanGeneration(const CK_MECHANISM& mechanism, const KeyObject& publicKey)
{
    if (mechanism.mechanism == CKM_EC_KEY_PAIR_GEN)
        return {KeyAlgorithm::EllipticCurve, CKK_EC, {}};
    if (mechanism.mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) {
        Log("%s: Unsupported mechanism: 0x%08.8X\n", mechanism.mechanism);
        Raise(CKR_MECHANISM_INVALID);
    }

    const size_t bits = publicKey.GetKeySize() * 8;
    if (bits != 1024 && bits != 2048) {
        Log("%s: Unsupported RSA key size: %d\n", publicKey.GetKeySize());
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
    const Bytes exponent = publicKey.GetAttribute(CKA_PUBLIC_EXPONENT, false);
    return {bits == 1024 ? KeyAlgorithm::Rsa1024 : KeyAlgorithm::Rsa2048, CKK_RSA,
            exponent.empty() ? ToBytes(kDefaultPublicExponent) : exponent};
}

} // namespace

// A session object never reaches the card, but its keys must still be whole: the class's own check refuses what a
// token object of that class would refuse. Other classes need only their class.
void Quarn::CheckObjectTemplate(const AttributeList& objectTemplate)
{
    if (objectTemplate.GetAttributeLong(CKA_CLASS) <= CKO_SECRET_KEY)
        TokenObjectFactory::Create(objectTemplate);
}

void Quarn::Store(TokenObject& object, uint32_t stamp, bool hasContainer)
{
    const ByteView parent = object.GetParentPath();
    const uint16_t fileId = TokenObjectFactory::FindFreeFid(*m_pAPDU, parent, object, hasContainer);
    const bool certificate = object.GetClass() == CKO_CERTIFICATE;
    const Bytes name =
        hasContainer ? BuildContainerFileName(static_cast<uint8_t>(fileId), false, true, certificate) : Bytes();
    object.Create(*m_pAPDU, parent, fileId, PinTypeToPinReference(m_Profile.GetData().UserPinType), stamp, name);
}

// Tells a minidriver of what has been stored. `pContainerKey` is the private key that gets a container, if any.
void Quarn::Publish(uint32_t stamp, const KeyObject* pContainerKey)
{
    if (!pContainerKey)
        return Freshness::Write(*m_pAPDU, stamp);

    const Bytes id = pContainerKey->GetAttribute(CKA_ID);
    m_ContainerMap.Insert(*m_pAPDU, id, pContainerKey->GetKeySize() * 8, 0);
    Rollback withdraw([&] { m_ContainerMap.Remove(*m_pAPDU, id); });
    Freshness::Write(*m_pAPDU, stamp);
    withdraw.Commit();
}

void Quarn::StoreAndPublish(const std::shared_ptr<TokenObject>& object, bool hasContainer)
{
    const uint32_t stamp = Freshness::ReadNext(*m_pAPDU);
    Store(*object, stamp, hasContainer);
    Rollback discard([&] { object->Delete(*m_pAPDU, false); });
    Publish(stamp, hasContainer ? dynamic_cast<const KeyObject*>(object.get()) : nullptr);
    discard.Commit();
}

ObjectPtr Quarn::CreateObject(const AttributeList& objectTemplate)
{
    RequireStorable(objectTemplate);
    const CK_OBJECT_CLASS objectClass = objectTemplate.GetAttributeLong(CKA_CLASS);
    const std::shared_ptr<TokenObject> object = TokenObjectFactory::Create(objectTemplate);
    if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY)
        object->SetAttributeBool(CKA_LOCAL, false);
    bool hasContainer = objectClass == CKO_PRIVATE_KEY && objectTemplate.GetAttributeBoolOrDefault(CKA_PRIVATE, true) &&
                        NamesContainer(objectTemplate);

    const ScopedTransaction transaction(scComm);
    SelectAndRecover();
    if (objectClass == CKO_CERTIFICATE)
        hasContainer = m_ContainerMap.Contains(*m_pAPDU, objectTemplate.GetAttribute(CKA_ID, false));
    StoreAndPublish(object, hasContainer);
    return object;
}

// Anyone may write a public object's file, but the counters take a login: that refusal must not come last.
uint32_t Quarn::BeginIrrevocableChange()
{
    SelectAndRecover();
    const uint32_t stamp = Freshness::ReadNext(*m_pAPDU);
    if (!pLoginState->IsLoggedIn())
        Freshness::Write(*m_pAPDU, stamp);
    return stamp;
}

void Quarn::DestroyObject(const ObjectPtr& object)
{
    const auto tokenObject = CheckedCast<TokenObject>(object);
    const ScopedTransaction transaction(scComm);
    const uint32_t stamp = BeginIrrevocableChange();
    tokenObject->Delete(*m_pAPDU, true);
    AnnounceChange(stamp);
    if (object->GetClass() == CKO_PRIVATE_KEY) {
        // A record left behind names a container that a minidriver finds empty, which is no reason to fail the call.
        Afterwards("%s: Cannot remove the key's container: 0x%X\n",
                   [&] { m_ContainerMap.Remove(*m_pAPDU, object->GetAttribute(CKA_ID, false)); });
    }
}

void Quarn::SetAttributeValue(const ObjectPtr& object, const AttributeList& changes)
{
    RequireStorable(changes);
    const auto tokenObject = CheckedCast<TokenObject>(object);
    const ScopedTransaction transaction(scComm);
    const uint32_t stamp = BeginIrrevocableChange();
    tokenObject->Update(*m_pAPDU, changes, stamp);
    AnnounceChange(stamp);
}

// The object has changed on the card, or gone: the counters only tell other processes to read it again.
void Quarn::AnnounceChange(uint32_t stamp)
{
    Afterwards("%s: Cannot move the cache counters: 0x%X\n", [&] { Freshness::Write(*m_pAPDU, stamp); });
}

std::unique_ptr<AppletFSReader> Quarn::CreateFSReader()
{
    return std::make_unique<QuarnFSReader>(
        *m_pAPDU, *pLoginState, [this] { EnsureSelected(); }, [this] { RecoverAuthenticationState(); });
}

Offer<ObjectPtr> Quarn::GenerateKey(const CK_MECHANISM& mechanism, const AttributeList& keyTemplate)
{
    Assert(keyTemplate.HasAttribute(CKA_CLASS), "attributes.HasAttribute(0x00000000)");
    RequireStorable(keyTemplate);

    const auto key = TokenObjectFactory::CreateForGeneration(CKO_SECRET_KEY, keyTemplate, mechanism.mechanism);
    MarkGenerated(*key, mechanism);
    key->SetAttribute(CKA_VALUE, MakePseudoRandomBytes(key->GetKeySize()));

    if (!key->IsSessionObject()) {
        const ScopedTransaction transaction(scComm);
        SelectAndRecover();
        StoreAndPublish(key, false);
    }
    return key;
}

KeyPair Quarn::GenerateKeyPair(const CK_MECHANISM& mechanism, const AttributeList& publicTemplate,
                               const AttributeList& privateTemplate)
{
    Assert(publicTemplate.HasAttribute(CKA_CLASS), "publicTemplate.HasAttribute(0x00000000)");
    Assert(privateTemplate.HasAttribute(CKA_CLASS), "privateTemplate.HasAttribute(0x00000000)");
    for (const AttributeList* keyTemplate : {&publicTemplate, &privateTemplate}) {
        Require(keyTemplate->GetAttributeBoolOrDefault(CKA_TOKEN, true), CKR_TEMPLATE_INCONSISTENT);
        RequireStorable(*keyTemplate);
    }

    const auto publicKey = TokenObjectFactory::CreateForGeneration(CKO_PUBLIC_KEY, publicTemplate, mechanism.mechanism);
    const auto privateKey =
        TokenObjectFactory::CreateForGeneration(CKO_PRIVATE_KEY, privateTemplate, mechanism.mechanism);
    const size_t keySize = publicKey->GetKeySize();
    privateKey->SetKeySize(keySize);

    const Generation generation = PlanGeneration(mechanism, *publicKey);
    for (const auto& key : {publicKey, privateKey}) {
        key->SetAttributeLong(CKA_KEY_TYPE, generation.keyType);
        MarkGenerated(*key, mechanism);
    }
    if (generation.keyType == CKK_EC)
        privateKey->SetAttribute(CKA_EC_PARAMS, publicTemplate.GetAttribute(CKA_EC_PARAMS));
    const bool hasContainer = NamesContainer(privateTemplate);

    const ScopedTransaction transaction(scComm);
    SelectAndRecover();
    uint32_t stamp = Freshness::ReadNext(*m_pAPDU);

    Store(*privateKey, stamp, hasContainer);
    Rollback discardPrivate([&] { privateKey->Delete(*m_pAPDU, false); });
    privateKey->SelectKey(*m_pAPDU);
    const QuarnAPDU::GeneratedKey generated = m_pAPDU->GenerateKeyPair(generation.algorithm, generation.parameters);

    if (generation.keyType == CKK_RSA) {
        Require(generated.modulus.size() == keySize && !generated.publicValue.empty(), CKR_DEVICE_ERROR);
        AttributeList modulus;
        modulus.SetAttribute(CKA_MODULUS, generated.modulus);
        stamp = Freshness::NextStamp(stamp);
        privateKey->Update(*m_pAPDU, modulus, stamp);
        publicKey->MergeAttributes(modulus);
        publicKey->SetAttribute(CKA_PUBLIC_EXPONENT, generated.publicValue);
    } else {
        Require(generated.publicValue.size() == 2 * keySize + 1, CKR_DEVICE_ERROR);
        publicKey->SetAttribute(CKA_EC_POINT, generated.publicValue);
    }

    stamp = Freshness::NextStamp(stamp);
    Store(*publicKey, stamp, false);
    Rollback discardPublic([&] { publicKey->Delete(*m_pAPDU, false); });
    Publish(stamp, hasContainer ? privateKey.get() : nullptr);

    discardPublic.Commit();
    discardPrivate.Commit();
    return {publicKey, privateKey};
}

} // namespace vk
