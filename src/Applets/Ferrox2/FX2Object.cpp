#include "Applets/Ferrox2/FX2Object.h"

#include "Tools/ByteReader.h"
#include "Tools/CompressionWrapper.h"
#include "Tools/Functions.h"

#include <algorithm>

namespace vk::FX2 {
namespace {

constexpr ByteView kMagic = "41 54 41 44"_hex;
constexpr size_t kRevisionSize = sizeof(uint32_t);

// An empty value has no compressed form, so compressing refuses it and emptying a compressed value fails before
// anything is written.
bool HasCompressedValue(const AttributeList& attributes)
{
    const CK_OBJECT_CLASS objectClass = attributes.GetAttributeLong(CKA_CLASS);
    return (objectClass == CKO_DATA || objectClass == CKO_CERTIFICATE) &&
           attributes.HasAttributeBool(CKA_COMPRESSED, true) && attributes.HasAttribute(CKA_VALUE);
}

uint32_t ReadObjectRevision(Apdu& apdu, size_t fileSize)
{
    Require(fileSize >= kRevisionSize, CKR_GENERAL_ERROR);
    const Bytes data = apdu.ReadFile(fileSize - kRevisionSize, kRevisionSize);
    return ByteReader(data, CKR_GENERAL_ERROR).ReadLittleEndian32();
}

uint32_t RevisionOf(ByteView file)
{
    return file.size() < kRevisionSize ? 0
                                       : ByteReader(file.last(kRevisionSize), CKR_GENERAL_ERROR).ReadLittleEndian32();
}

} // namespace

Bytes EncodeObjectFile(KeyReference key, const AttributeList& attributes, uint32_t revision)
{
    AttributeList stored = ULongAttributesToStorage(attributes);
    if (HasCompressedValue(attributes))
        stored.SetAttribute(CKA_VALUE, CompressionWrapper::Compress(attributes.GetAttribute(CKA_VALUE)));

    Bytes file = Concat({kMagic, std::array{static_cast<uint8_t>(key.kind), key.number}});
    for (const auto& [type, value] : stored) {
        Append(file, LittleEndian32(static_cast<uint32_t>(type)));
        Append(file, LittleEndian16(value.size()));
        Append(file, value);
    }
    Append(file, LittleEndian32(revision));
    Require(file.size() <= Apdu::kMaxFileSize, CKR_DEVICE_MEMORY);
    return file;
}

ObjectFile DecodeObjectFile(ByteView bytes)
{
    Require(bytes.size() >= kRevisionSize, CKR_GENERAL_ERROR);
    ByteReader reader(bytes.first(bytes.size() - kRevisionSize), CKR_GENERAL_ERROR);
    Require(Equal(reader.Read(kMagic.size()), kMagic), CKR_GENERAL_ERROR);

    ObjectFile file = {
        .key = {.kind = static_cast<Kind>(reader.ReadByte()), .number = reader.ReadByte()},
        .attributes = {},
        .revision = ByteReader(bytes.last(kRevisionSize), CKR_GENERAL_ERROR).ReadLittleEndian32(),
    };
    while (!reader.AtEnd()) {
        const CK_ATTRIBUTE_TYPE type = reader.ReadLittleEndian32();
        file.attributes.SetAttribute(type, reader.Read(reader.ReadLittleEndian16()));
    }

    ULongAttributesFromStorage(file.attributes);
    // An empty value beside the flag, as earlier versions wrote it, reads as empty.
    if (HasCompressedValue(file.attributes) && !file.attributes.GetAttribute(CKA_VALUE).empty())
        file.attributes.SetAttribute(CKA_VALUE,
                                     CompressionWrapper::Decompress(file.attributes.GetAttribute(CKA_VALUE)));
    return file;
}

TokenObject::TokenObject(AppletObjectID id, uint16_t access, KeyReference key, AttributeList attributes)
    : AppletObject(std::move(attributes), std::move(id)), m_Key(key), m_Access(access)
{
}

TokenObject::TokenObject(AppletObjectID id, size_t fileSize, uint16_t access)
    : AppletObject({}, std::move(id)), m_Key(KeyReference()), m_Access(access), m_FileSize(fileSize)
{
}

bool TokenObject::CheckUserAccess(CK_USER_TYPE userType) const
{
    const uint16_t mask = Apdu::GetAccessMask(userType, true);
    return (m_Access & mask) == mask;
}

Apdu::FileInfo TokenObject::SelectFile(Apdu& apdu) const
{
    Apdu::FileInfo info{};
    apdu.SelectPath(GetID().GetBytes(), &info);
    return info;
}

void TokenObject::Read(Apdu& apdu)
{
    const Apdu::FileInfo info = SelectFile(apdu);
    m_FileSize = info.size;
    m_Access = info.access;
    if (ReadObjectRevision(apdu, m_FileSize) == m_Revision)
        return;

    const ObjectFile file = DecodeObjectFile(apdu.ReadFile(0, m_FileSize));
    m_Key = file.key;
    m_Revision = file.revision;
    MergeAttributes(file.attributes);
}

void TokenObject::Write(Apdu& apdu, const AttributeList& attributes, bool existing)
{
    // The revision, which comes last, is filled in once the card's file has been seen.
    Bytes contents = EncodeObjectFile(m_Key, attributes, 0);
    if (contents.size() > m_FileSize)
        Require(contents.size() - m_FileSize <= apdu.GetFreeMemory(), CKR_DEVICE_MEMORY);

    // Another host may have written the file since it was read here. Were its revision given again, that host would
    // take the file for its own.
    const Bytes former = existing ? apdu.ReadFile(0, SelectFile(apdu).size) : Bytes();
    const uint32_t revision = std::max(m_Revision.value_or(0), RevisionOf(former)) + 1;
    CopyTo(MutableByteView(contents).last(kRevisionSize), LittleEndian32(revision));

    // The card keeps a file's room after a shorter rewrite, and so does the recorded size.
    const bool inPlace = existing && contents.size() < m_FileSize;
    if (existing)
        Replace(apdu, former, contents, inPlace);
    else
        apdu.StoreFile(GetID().GetFileId(), m_Access, contents);
    m_Revision = revision;
    if (!inPlace)
        m_FileSize = contents.size();
}

// Below the recorded size a file is rewritten in place, and no moment passes without it. Otherwise it has to make
// room for its successor.
void TokenObject::Replace(Apdu& apdu, ByteView former, ByteView contents, bool inPlace)
{
    try {
        if (inPlace) {
            apdu.WriteFile(Apdu::WriteMode::InPlace, contents);
        } else {
            apdu.DeleteFile();
            apdu.StoreFile(GetID().GetFileId(), m_Access, contents);
        }
    } catch (const ChannelError&) {
        // The former contents might travel in the clear now.
        if (m_Access == Apdu::kPublicAccess)
            Restore(apdu, former);
        throw;
    } catch (const Error&) {
        Restore(apdu, former);
        throw;
    }
}

void TokenObject::Restore(Apdu& apdu, ByteView contents)
{
    try {
        size_t size = 0;
        if (Attempt([&] { size = SelectFile(apdu).size; })) {
            if (Equal(apdu.ReadFile(0, size), contents))
                return;
            apdu.DeleteFile();
        }
        apdu.StoreFile(GetID().GetFileId(), m_Access, contents);
        // The room that a shorter rewrite left has gone with the file.
        m_FileSize = contents.size();
    } catch (const Error&) {
        Log("%s: Cannot restore file with id: %d\n", GetID().GetFileId());
    }
}

TokenObject& AsTokenKey(const ObjectPtr& key)
{
    auto* tokenKey = dynamic_cast<TokenObject*>(key.get());
    Require(tokenKey, CKR_KEY_TYPE_INCONSISTENT);
    return *tokenKey;
}

} // namespace vk::FX2
