// Objects, key pairs, key agreement and random numbers.
#include "Applets/Ferrox/FX1Common.h"
#include "Applets/Ferrox/FX1FSReader.h"
#include "Applets/Ferrox/Ferrox1.h"
#include "Software/Gost28147.h"

#include <algorithm>

namespace vk::FX1 {
namespace {

// The estimate of the card's memory, in bytes. Every operation must leave the reserve free.
constexpr size_t kMemoryReserve = 3200;
constexpr size_t kAttributeOverhead = 32;
constexpr size_t kDerivedKeyOverhead = 284;

struct ObjectKind
{
    CK_OBJECT_CLASS objectClass;
    ObjectType type;
    size_t overhead;
};

constexpr ObjectKind kObjectKinds[] = {
    {CKO_DATA, ObjectType::Data, 94},
    {CKO_CERTIFICATE, ObjectType::Certificate, 94},
    {CKO_PUBLIC_KEY, ObjectType::PublicKey, 126},
};

// What the card itself sets in the keys that it makes, in ascending order.
constexpr CK_ATTRIBUTE_TYPE kPublicKeyCardAttrs[] = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_VALUE,
                                                     CKA_TK26_GOSTR3410_PARAMS};
constexpr CK_ATTRIBUTE_TYPE kPrivateKeyCardAttrs[] = {
    CKA_CLASS,     CKA_TOKEN,       CKA_PRIVATE,           CKA_SENSITIVE,        CKA_UNWRAP,     CKA_SIGN,
    CKA_VALUE_LEN, CKA_EXTRACTABLE, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_MODIFIABLE,
};
constexpr CK_ATTRIBUTE_TYPE kDerivedKeyCardAttrs[] = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_VALUE};

size_t EstimateSize(const AttributeList& cardForm)
{
    size_t size = 0;
    for (const auto& attribute : cardForm)
        size += kAttributeOverhead + attribute.second.size();
    return size;
}

bool IsSecret(const AttributeList& object)
{
    return object.HasAttributeBool(CKA_PRIVATE, true) || object.HasAttributeLong(CKA_CLASS, CKO_SECRET_KEY);
}

ObjectPtr MakeObject(AttributeList attributes, ObjectId id)
{
    return std::make_shared<AppletObject>(std::move(attributes), AppletObjectID::FromFileId(id));
}

const ObjectKind& KindOf(const AttributeList& objectTemplate)
{
    const CK_OBJECT_CLASS objectClass = objectTemplate.GetAttributeLong(CKA_CLASS);
    const ObjectKind* kind = std::ranges::find(kObjectKinds, objectClass, &ObjectKind::objectClass);
    if (kind == std::end(kObjectKinds)) {
        Log("%s: Unsupported object class: %d\n", objectClass);
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
    if (objectClass == CKO_PUBLIC_KEY && !objectTemplate.HasAttributeLong(CKA_KEY_TYPE, CKK_GOSTR3410)) {
        Log("%s: CKA_KEY_TYPE must be CKK_GOSTR3410 but it is 0x%X\n", objectTemplate.GetAttributeLong(CKA_KEY_TYPE));
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
    return *kind;
}

void CheckKeyPairRequest(const CK_MECHANISM& mechanism, const AttributeList& publicTemplate,
                         const AttributeList& privateTemplate)
{
    Assert(publicTemplate.HasAttribute(CKA_CLASS), "publicTemplate.HasAttribute(0x00000000)");
    Assert(privateTemplate.HasAttribute(CKA_CLASS), "privateTemplate.HasAttribute(0x00000000)");
    Require(mechanism.mechanism == CKM_GOSTR3410_KEY_PAIR_GEN, CKR_MECHANISM_INVALID);
    Require(!mechanism.pParameter && mechanism.ulParameterLen == 0, CKR_MECHANISM_PARAM_INVALID);
    if (!publicTemplate.HasAttributeBool(CKA_TOKEN, true) || !privateTemplate.HasAttributeBool(CKA_TOKEN, true)) {
        Log("%s: Public and private templates must have CK_TRUE in CKA_TOKEN\n");
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
    if (!privateTemplate.HasAttributeBool(CKA_PRIVATE, true)) {
        Log("%s: Private template must have CK_TRUE in CKA_PRIVATE\n");
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
}

// One half of a new pair, in card form. Both halves have the public template's parameter sets.
AttributeList PrepareHalf(AttributeList key, const AttributeList& publicTemplate)
{
    key.SetAttributeBool(CKA_LOCAL, true);
    key.SetAttributeLong(CKA_KEY_TYPE, CKK_GOSTR3410);
    key.SetAttributeBoolIfAbsent(CKA_PRIVATE, false);
    key.SetAttribute(CKA_GOSTR3410_PARAMS, publicTemplate.GetAttribute(CKA_GOSTR3410_PARAMS));
    key.SetAttribute(CKA_GOSTR3411_PARAMS, publicTemplate.GetAttribute(CKA_GOSTR3411_PARAMS));
    if (const Bytes* cipherParameters = publicTemplate.FindAttribute(CKA_GOST28147_PARAMS))
        key.SetAttribute(CKA_GOST28147_PARAMS, *cipherParameters);
    return TokenToCardAttributes(std::move(key));
}

struct KeyAgreement
{
    ByteView publicKey;
    ByteView ukm;
    bool diversify;
};

KeyAgreement ReadKeyAgreement(const CK_MECHANISM& mechanism)
{
    const auto parameter = GetParameter<CK_GOSTR3410_DERIVE_PARAMS>(mechanism);
    const KeyAgreement agreement{
        .publicKey = ParameterBytes(parameter.pPublicData, parameter.ulPublicDataLen),
        .ukm = ParameterBytes(parameter.pUKM, parameter.ulUKMLen),
        .diversify = parameter.kdf == CKD_CPDIVERSIFY_KDF,
    };
    Require(agreement.diversify || parameter.kdf == CKD_NULL || parameter.kdf == 0, CKR_MECHANISM_PARAM_INVALID);
    Require(agreement.publicKey.size() == kPublicKeySize && agreement.ukm.size() == kUkmSize,
            CKR_MECHANISM_PARAM_INVALID);
    return agreement;
}

// RFC 4357, section 6.5. Of a value twice as long as a key, the second half counts.
Bytes DiversifyKey(ByteView value, ByteView ukm)
{
    if (value.size() != Gost28147::kKeySize && value.size() != 2 * Gost28147::kKeySize) {
        Log("%s: Undefined key size: %ld\n", value.size());
        Raise(CKR_GENERAL_ERROR);
    }
    return Gost28147::Diversify(kGost28147SBoxCryptoProA, value.last(Gost28147::kKeySize), ukm);
}

} // namespace

// Before the first write, so that an object is not left half changed for a reason that we could have known.
void Ferrox1::RequireRoom(size_t overhead, std::initializer_list<const AttributeList*> lists, size_t released)
{
    size_t needed = kMemoryReserve + overhead;
    for (const AttributeList* list : lists) {
        for (const auto& [type, value] : *list)
            Require(value.size() <= m_Apdu.GetMaxValueSize(type), CKR_DATA_LEN_RANGE);
        needed += EstimateSize(*list);
    }
    Require(m_Apdu.GetStatusCmd().freeMemory + released >= needed, CKR_DEVICE_MEMORY);
}

void Ferrox1::WriteAttributes(ObjectId id, const AttributeList& attributes, AttributeTypes except)
{
    for (const auto& [type, value] : attributes) {
        if (std::ranges::find(except, type) == except.end())
            m_Apdu.WriteCardAttribute(id, type, value);
    }
}

void Ferrox1::ReadBack(ObjectId id, AttributeList& attributes, AttributeTypes setByCard)
{
    for (const CK_ATTRIBUTE_TYPE type : setByCard)
        attributes.SetAttribute(type, m_Apdu.ReadAttribute(id, type));
}

void Ferrox1::SyncCardAttributes(ObjectId id, AttributeList& attributes, AttributeTypes setByCard)
{
    ReadBack(id, attributes, setByCard);
    const LogSecretScope secret(attributes.HasAttributeBool(CKA_PRIVATE, true));
    WriteAttributes(id, attributes, setByCard);
}

std::unique_ptr<AppletFSReader> Ferrox1::CreateFSReader()
{
    return std::make_unique<FSReader>(m_Apdu);
}

ObjectPtr Ferrox1::CreateObject(const AttributeList& objectTemplate)
{
    const ObjectKind& kind = KindOf(objectTemplate);
    AttributeList stored = TokenToCardAttributes(objectTemplate);
    if (kind.type == ObjectType::PublicKey)
        stored.SetAttributeBool(CKA_LOCAL, false);

    return ExecuteOnTestedCard([&] {
        RequireRoom(kind.overhead, {&stored});
        const ObjectId id = WithRelogin(CKU_USER, [&] { return m_Apdu.CreateObjectCmd(kind.type); });
        auto unfinished = DeleteOnExit(id);

        const LogSecretScope secret(IsSecret(objectTemplate));
        WriteAttributes(id, stored);
        ObjectPtr object = MakeObject(objectTemplate, id);
        unfinished.Commit();
        return object;
    });
}

void Ferrox1::DestroyObject(const ObjectPtr& object)
{
    const ObjectId id = object->GetID().GetFileId();
    ExecuteOnTestedCard([&] { WithRelogin(CKU_USER, [&] { CheckStatusWord(m_Apdu.DeleteObjectCmd(id)); }); });
}

void Ferrox1::SetAttributeValue(const ObjectPtr& object, const AttributeList& changes)
{
    const ObjectId id = object->GetID().GetFileId();
    const AttributeList before = object->GetAttributes();
    AttributeList after = before;
    after.Merge(changes);

    const AttributeList oldStored = TokenToCardAttributes(before);
    AttributeList stored = TokenToCardAttributes(after);
    // The card form leaves out what has been emptied, and the card would keep its old value.
    for (const auto& attribute : oldStored)
        stored.SetAttributeIfAbsent(attribute.first, {});

    ExecuteOnTestedCard([&] {
        RequireRoom(0, {&stored}, EstimateSize(oldStored));
        const LogSecretScope secret(IsSecret(before) || IsSecret(after));
        // The card stores one attribute at a time, so a refusal would leave the object neither old nor new.
        std::vector<CK_ATTRIBUTE_TYPE> begun;
        Rollback undo([&] { WriteBack(id, oldStored, begun); });
        for (const auto& attribute : stored) {
            if (Equal(attribute.second, oldStored.GetAttribute(attribute.first, false)))
                continue;
            // A long value goes in pieces, and those before a refused one are stored.
            begun.push_back(attribute.first);
            WithRelogin(CKU_USER, [&] { m_Apdu.WriteCardAttribute(id, attribute.first, attribute.second); });
        }
        undo.Commit();
    });
}

void Ferrox1::WriteBack(ObjectId id, const AttributeList& old, AttributeTypes types)
{
    for (const CK_ATTRIBUTE_TYPE type : types) {
        try {
            m_Apdu.WriteCardAttribute(id, type, old.GetAttribute(type, false));
        } catch (const Error& error) {
            Log("%s: Cannot restore attribute 0x%X of object %d: 0x%X\n", type, id, error.Code());
        }
    }
}

KeyPair Ferrox1::GenerateKeyPair(const CK_MECHANISM& mechanism, const AttributeList& publicTemplate,
                                 const AttributeList& privateTemplate)
{
    CheckKeyPairRequest(mechanism, publicTemplate, privateTemplate);
    const ParamSet paramSet = GetGostParamSetIndex(publicTemplate);
    AttributeList publicKey = PrepareHalf(publicTemplate, publicTemplate);
    AttributeList privateKey = PrepareHalf(privateTemplate, publicTemplate);

    return ExecuteOnTestedCard([&] {
        RequireRoom(kKeyPairOverhead, {&publicKey, &privateKey});
        const KeyPairIds ids = WithRelogin(CKU_USER, [&] { return m_Apdu.GenerateKeyPairCmd(paramSet); });
        auto unfinishedPublic = DeleteOnExit(ids.publicKey);
        auto unfinishedPrivate = DeleteOnExit(ids.privateKey);

        SyncCardAttributes(ids.publicKey, publicKey, kPublicKeyCardAttrs);
        SyncCardAttributes(ids.privateKey, privateKey, kPrivateKeyCardAttrs);
        KeyPair keys{MakeObject(CardToTokenAttributes(publicKey), ids.publicKey),
                     MakeObject(CardToTokenAttributes(privateKey), ids.privateKey)};
        unfinishedPublic.Commit();
        unfinishedPrivate.Commit();
        return keys;
    });
}

Offer<ObjectPtr> Ferrox1::DeriveKey(const CK_MECHANISM& mechanism, const ObjectPtr& baseKey,
                                    const AttributeList& keyTemplate, const KeyCreator& /*keyCreator*/)
{
    Assert(keyTemplate.HasAttribute(CKA_CLASS), "keyTemplate.HasAttribute(0x00000000)");
    if (mechanism.mechanism != CKM_GOSTR3410_DERIVE)
        return Decline(CKR_MECHANISM_INVALID);
    const KeyAgreement agreement = ReadKeyAgreement(mechanism);
    const ObjectId baseId = baseKey->GetID().GetFileId();

    // The card derives into a token object. A session key is read from there, and the object deleted.
    const bool staysOnCard = !keyTemplate.HasAttributeBool(CKA_TOKEN, false);
    AttributeList key = keyTemplate;
    key.SetAttributeBool(CKA_LOCAL, false);
    key.SetAttributeLong(CKA_KEY_TYPE, CKK_GOST28147);
    if (!staysOnCard)
        key.SetAttributeBool(CKA_TOKEN, true);
    key = TokenToCardAttributes(std::move(key));

    return ExecuteOnTestedCard([&] {
        RequireRoom(kDerivedKeyOverhead, {&key});
        const ObjectId id =
            WithRelogin(CKU_USER, [&] { return m_Apdu.DeriveKeyCmd(baseId, agreement.ukm, agreement.publicKey); });
        auto onCard = DeleteOnExit(id);

        const LogSecretScope secret;
        ReadBack(id, key, kDerivedKeyCardAttrs);
        // Before the other attributes, which may make the key read-only.
        if (agreement.diversify && !key.GetAttribute(CKA_VALUE).empty()) {
            key.SetAttribute(CKA_VALUE, DiversifyKey(key.GetAttribute(CKA_VALUE), agreement.ukm));
            if (staysOnCard)
                m_Apdu.WriteCardAttribute(id, CKA_VALUE, key.GetAttribute(CKA_VALUE));
        }
        WriteAttributes(id, key, kDerivedKeyCardAttrs);

        key = CardToTokenAttributes(std::move(key));
        if (!staysOnCard) {
            key.SetAttributeBool(CKA_TOKEN, false);
            return std::make_shared<AppletObject>(std::move(key));
        }
        ObjectPtr object = MakeObject(std::move(key), id);
        onCard.Commit();
        return object;
    });
}

Offer<> Ferrox1::GenerateRandom(MutableByteView out)
{
    ExecuteOnTestedCard([&] {
        while (!out.empty()) {
            const size_t count = std::min(out.size(), kMaxRandomSize);
            const Bytes random = m_Apdu.GenerateRandomCmd(count);
            Require(random.size() == count, CKR_DEVICE_ERROR);
            out = out.subspan(CopyTo(out, random));
        }
    });
    return {};
}

} // namespace vk::FX1
