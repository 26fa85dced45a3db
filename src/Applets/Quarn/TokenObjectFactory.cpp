#include "Applets/Quarn/TokenObjectFactory.h"

#include "Applets/Quarn/TokenObjects/Certificate.h"
#include "Applets/Quarn/TokenObjects/DataObject.h"
#include "Applets/Quarn/TokenObjects/PrivateKey.h"
#include "Applets/Quarn/TokenObjects/PublicKey.h"
#include "Applets/Quarn/TokenObjects/SecretKey.h"
#include "Tools/Error.h"

namespace vk::TokenObjectFactory {

namespace {

enum class Kind
{
    Plain,
    InContainer,
    Signing,
    SigningInContainer,
    Decryption,
    DecryptionInContainer,
};

struct TokenFIDInfo
{
    CK_OBJECT_CLASS objectClass;
    Kind kind;
    FileIdRange files;
};

// clang-format off
constexpr TokenFIDInfo kFileRanges[] = {
    {CKO_DATA,        Kind::Plain,                 DataObject::kFiles},
    {CKO_CERTIFICATE, Kind::Plain,                 Certificate::kFiles},
    {CKO_CERTIFICATE, Kind::InContainer,           Certificate::kContainerFiles},
    {CKO_PUBLIC_KEY,  Kind::Plain,                 PublicKey::kFiles},
    {CKO_PRIVATE_KEY, Kind::Signing,               PrivateKey::kSigningFiles},
    {CKO_PRIVATE_KEY, Kind::SigningInContainer,    PrivateKey::kSigningContainerFiles},
    {CKO_PRIVATE_KEY, Kind::Decryption,            PrivateKey::kDecryptionFiles},
    {CKO_PRIVATE_KEY, Kind::DecryptionInContainer, PrivateKey::kDecryptionContainerFiles},
    {CKO_SECRET_KEY,  Kind::Plain,                 SecretKey::kFiles},
};
// clang-format on

template <class... Arguments>
std::shared_ptr<TokenObject> MakeObject(CK_OBJECT_CLASS objectClass, const Arguments&... arguments)
{
    switch (objectClass) {
    case CKO_DATA:
        return std::make_shared<DataObject>(arguments...);
    case CKO_CERTIFICATE:
        return std::make_shared<Certificate>(arguments...);
    case CKO_PUBLIC_KEY:
        return std::make_shared<PublicKey>(arguments...);
    case CKO_PRIVATE_KEY:
        return std::make_shared<PrivateKey>(arguments...);
    case CKO_SECRET_KEY:
        return std::make_shared<SecretKey>(arguments...);
    default:
        Log("%s: Cannot create object for objectClass 0x%X\n", objectClass);
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
}

Kind GetKind(const TokenObject& object, bool hasContainer)
{
    switch (const CK_OBJECT_CLASS objectClass = object.GetClass()) {
    case CKO_DATA:
    case CKO_PUBLIC_KEY:
    case CKO_SECRET_KEY:
        return Kind::Plain;
    case CKO_CERTIFICATE:
        return hasContainer ? Kind::InContainer : Kind::Plain;
    case CKO_PRIVATE_KEY:
        if (object.HasAttributeBool(CKA_DECRYPT, true))
            return hasContainer ? Kind::DecryptionInContainer : Kind::Decryption;
        return hasContainer && object.HasAttributeBool(CKA_SIGN, true) ? Kind::SigningInContainer : Kind::Signing;
    default:
        Log("%s: Undefined object class %d\n", objectClass);
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
}

FileIdRange GetFileRange(CK_OBJECT_CLASS objectClass, Kind kind)
{
    for (const TokenFIDInfo& row : kFileRanges) {
        if (row.objectClass == objectClass && row.kind == kind)
            return row.files;
    }
    Log("%s: Cannot find class type by objectClass 0x%X and type %d\n", objectClass, kind);
    Raise(CKR_GENERAL_ERROR);
}

} // namespace

std::shared_ptr<TokenObject> Create(const AttributeList& attributes)
{
    auto object = MakeObject(attributes.GetAttributeLong(CKA_CLASS), attributes);
    object->CompleteAttributes();
    return object;
}

std::shared_ptr<KeyObject> CreateForGeneration(CK_OBJECT_CLASS objectClass, const AttributeList& attributes,
                                               CK_MECHANISM_TYPE mechanism)
{
    const auto object = MakeObject(objectClass, attributes);
    object->InitGeneratedKey(mechanism);
    return CheckedCast<KeyObject>(object);
}

uint16_t FindFreeFid(QuarnAPDU& apdu, ByteView parentPath, const TokenObject& object, bool hasContainer)
{
    const FileIdRange range = GetFileRange(object.GetClass(), GetKind(object, hasContainer));
    apdu.SelectFileWithPath(parentPath);
    const std::set<uint16_t> taken = apdu.ListFiles(QuarnAPDU::FileType::Elementary);
    for (uint16_t fileId = range.first; range.Contains(fileId); ++fileId) {
        if (!taken.contains(fileId))
            return fileId;
    }
    Raise(CKR_DEVICE_MEMORY);
}

std::shared_ptr<TokenObject> CreateFromFile(ByteView parentPath, uint16_t fileId)
{
    for (const TokenFIDInfo& row : kFileRanges) {
        if (row.files.Contains(fileId))
            return MakeObject(row.objectClass, parentPath, fileId);
    }
    return nullptr;
}

} // namespace vk::TokenObjectFactory
