#include "Applets/Ferrox/FX1FSReader.h"

#include "Applets/Ferrox/FX1Common.h"
#include "Tools/OID.h"
#include "Trace/Log.h"

namespace vk::FX1 {
namespace {

struct DomainParameters
{
    CK_KEY_TYPE keyType;
    OID::Entry oid;
};

constexpr DomainParameters kDomainParameters[] = {
    {CKK_GOSTR3410, OID::kGostR3410CryptoProA},    {CKK_GOSTR3410, OID::kGostR3410CryptoProB},
    {CKK_GOSTR3410, OID::kGostR3410CryptoProC},    {CKK_GOSTR3410, OID::kGostR3410CryptoProXchA},
    {CKK_GOSTR3410, OID::kGostR3410CryptoProXchB}, {CKK_GOSTR3411, OID::kGostR3411CryptoPro},
    {CKK_GOST28147, OID::kGost28147Test},          {CKK_GOST28147, OID::kGost28147CryptoProA},
    {CKK_GOST28147, OID::kGost28147CryptoProB},    {CKK_GOST28147, OID::kGost28147CryptoProC},
    {CKK_GOST28147, OID::kGost28147CryptoProD},
};

// They are not on the card, and have no identifier.
void AddDomainParameters(const AppletFSReader::ObjectSink& add)
{
    AttributeList attributes;
    attributes.SetAttributeLong(CKA_CLASS, CKO_DOMAIN_PARAMETERS);
    attributes.SetAttributeBool(CKA_TOKEN, true);
    attributes.SetAttributeBool(CKA_PRIVATE, false);
    attributes.SetAttributeBool(CKA_MODIFIABLE, false);
    attributes.SetAttributeBool(CKA_LOCAL, false);
    for (const DomainParameters& row : kDomainParameters) {
        attributes.SetAttributeLong(CKA_KEY_TYPE, row.keyType);
        attributes.SetAttribute(CKA_OBJECT_ID, row.oid);
        add(std::make_shared<AppletObject>(attributes));
    }
}

} // namespace

bool FSReader::IsObjectValid(const ObjectPtr& object)
{
    if (object->GetID().IsEmpty())
        return false;
    std::optional<AttributeList> attributes = Read(object->GetID().GetFileId());
    if (!attributes)
        return false;
    object->SetAttributes(std::move(*attributes));
    return true;
}

void FSReader::ReadNewObjects(const ObjectIdSet& known, const ObjectSink& add)
{
    const std::vector<ObjectId> lists[] = {m_Apdu.ListCreatedObjects(), m_Apdu.ListGeneratedObjects()};

    // Both lists may name the same object.
    ObjectIdSet seen = known;
    for (const std::vector<ObjectId>& list : lists) {
        for (const ObjectId id : list) {
            const auto objectId = AppletObjectID::FromFileId(id);
            if (!seen.insert(objectId).second)
                continue;
            if (std::optional<AttributeList> attributes = Read(id))
                add(std::make_shared<AppletObject>(std::move(*attributes), objectId));
        }
    }

    Log("%s:  add domain paramters\n");
    AddDomainParameters(add);
}

// A card that is pulled while an object is being made keeps it without attributes, or with CKA_CLASS alone. The
// first must not fail every search from then on, and the second must be a token object so that it can be destroyed.
std::optional<AttributeList> FSReader::Read(ObjectId id)
{
    std::optional<AttributeList> stored = m_Apdu.ReadObjectAttributes(id);
    if (!stored || stored->empty())
        return std::nullopt;
    stored->SetAttributeBoolIfAbsent(CKA_TOKEN, true);
    return CardToTokenAttributes(std::move(*stored));
}

} // namespace vk::FX1
