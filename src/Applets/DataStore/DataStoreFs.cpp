#include "Applets/DataStore/DataStoreFs.h"

#include "Tools/ByteReader.h"
#include "Tools/CompressionWrapper.h"
#include "Tools/Functions.h"

#include <algorithm>
#include <utility>

namespace vk::DataStore {
namespace {

// A record is the type and the length, two little-endian bytes each, and the value.
constexpr size_t kFieldSize = 2;
constexpr size_t kRecordHeaderSize = 2 * kFieldSize;
constexpr CK_ATTRIBUTE_TYPE kMaxType = 0xFFFF;
constexpr size_t kMaxFileSize = 0x7FFF;

bool HasCompressedValue(const AttributeList& attributes)
{
    return !attributes.GetAttribute(CKA_VALUE, false).empty() && attributes.HasAttributeBool(CKA_COMPRESSED, true);
}

size_t FileSize(const AttributeList& stored)
{
    size_t size = 0;
    for (const auto& [type, value] : stored) {
        if (type > kMaxType) {
            Log("%s: Attribute type value more then 0xFFFF: 0x%X\n", type);
            Raise(CKR_ATTRIBUTE_TYPE_INVALID);
        }
        Require(value.size() <= kMaxFileSize, CKR_DATA_LEN_RANGE);
        size += kRecordHeaderSize + value.size();
    }
    Require(size <= kMaxFileSize, CKR_DATA_LEN_RANGE);
    return size;
}

void CheckClass(const AttributeList& attributes)
{
    if (!attributes.HasAttribute(CKA_CLASS)) {
        Log("%s: Required attribute CKA_CLASS missing\n");
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
    const CK_OBJECT_CLASS objectClass = attributes.GetAttributeLong(CKA_CLASS);
    if (objectClass != CKO_DATA && objectClass != CKO_CERTIFICATE && objectClass != CKO_PUBLIC_KEY) {
        Log("%s: Unsupported object class requested for datastore applet: 0x%X\n", objectClass);
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
}

// The attributes as their file holds them. Fails for an object that no file can hold.
AttributeList ToStoredForm(const AttributeList& attributes)
{
    CheckClass(attributes);
    AttributeList stored = ULongAttributesToStorage(attributes);
    if (HasCompressedValue(stored))
        stored.SetAttribute(CKA_VALUE, CompressionWrapper::Compress(stored.GetAttribute(CKA_VALUE)));
    FileSize(stored);
    return stored;
}

} // namespace

void Fs::Refresh(bool force)
{
    // Whatever fails from here on, the next refresh lists again.
    const bool loaded = std::exchange(m_Loaded, false);
    if (force || !loaded) {
        m_Files = m_Apdu.ListFiles();
        if (m_Files.empty())
            CreateSkeleton();
    }
    ReadDirectory();
    m_Loaded = true;
}

ObjectPtr Fs::CreateObject(const AttributeList& attributes)
{
    const AttributeList stored = ToStoredForm(attributes);
    const bool isPrivate = attributes.HasAttributeBool(CKA_PRIVATE, true);
    Refresh(false);
    const uint16_t id = m_Directory.NextObjectId();

    const LogSecretScope secret(isPrivate);
    const auto size = static_cast<uint16_t>(WriteObjectRecords(stored));
    const uint16_t index = CommitObject({.id = id, .isPrivate = isPrivate, .size = size}, id, std::nullopt);
    return std::make_shared<AppletObject>(attributes, AppletObjectID::FromFileId(index));
}

void Fs::DestroyObject(const ObjectPtr& object)
{
    Refresh(false);
    const uint16_t index = object->GetID().GetFileId();
    Require(m_Directory.FindObject(index), CKR_OBJECT_HANDLE_INVALID);

    RemoveFile(index);
    // The object is gone with its file. An entry left behind names no file: searches pass over it, and the next
    // object with this index takes the slot.
    Directory directory = m_Directory;
    directory.Remove(index);
    try {
        WriteDirectory(directory);
    } catch (const Error& error) {
        Log("%s: The object's file is deleted, but not its directory entry: 0x%X\n", error.Code());
    }
}

void Fs::SetAttributeValue(const ObjectPtr& object, const AttributeList& changes)
{
    AttributeList attributes = object->GetAttributes();
    attributes.Merge(changes);
    const AttributeList stored = ToStoredForm(attributes);

    Refresh(true);
    const uint16_t index = object->GetID().GetFileId();
    const std::optional<uint16_t> objectId = m_Directory.FindObject(index);
    const FileRecord* found = FindFile(&FileRecord::index, index);
    Require(objectId && found, CKR_OBJECT_HANDLE_INVALID);
    const FileRecord file = *found;

    const LogSecretScope secret(file.isPrivate || attributes.HasAttributeBool(CKA_PRIVATE, true));
    const Bytes oldContent = ReadFileData(index, 0, file.size);

    // A rewritten file has its former index as its identifier; the directory keeps the object's own.
    const auto commit = [&](size_t size) {
        const FileRecord rewritten = {.id = index, .isPrivate = file.isPrivate, .size = static_cast<uint16_t>(size)};
        object->SetID(AppletObjectID::FromFileId(CommitObject(rewritten, *objectId, index)));
    };

    RemoveFile(index);
    try {
        commit(WriteObjectRecords(stored));
    } catch (...) {
        m_Apdu.CreateBuffer(oldContent.size());
        WriteBufferData(0, oldContent);
        commit(oldContent.size());
        throw;
    }
}

bool Fs::IsObjectValid(const ObjectPtr& object)
{
    std::optional<AttributeList> attributes = ReadObject(object->GetID().GetFileId());
    if (attributes)
        object->SetAttributes(std::move(*attributes));
    return attributes.has_value();
}

void Fs::ReadNewObjects(const ObjectIdSet& known, const AppletFSReader::ObjectSink& add)
{
    for (size_t slot = 0; slot < Directory::kSlotCount; ++slot) {
        const auto index = static_cast<uint16_t>(slot);
        if (!m_Directory.FindObject(index) || known.contains(AppletObjectID::FromFileId(index)))
            continue;
        if (std::optional<AttributeList> attributes = ReadObject(index))
            add(std::make_shared<AppletObject>(std::move(*attributes), AppletObjectID::FromFileId(index)));
    }
}

const FileRecord* Fs::FindFile(uint16_t FileRecord::*field, uint16_t value) const
{
    const auto found = std::ranges::find(m_Files, value, field);
    return found == m_Files.end() ? nullptr : &*found;
}

void Fs::RemoveFile(uint16_t index)
{
    m_Apdu.DeleteFile(index);
    std::erase_if(m_Files, [&](const FileRecord& file) { return file.index == index; });
}

void Fs::CreateSkeleton()
{
    Directory directory;
    WriteFile(kRootId, {});
    directory.EnterRoot();
    WriteDirectory(directory);
    CreateFolder(kApplicationFolderId, kRootId);
    CreateFolder(kObjectFolderId, kApplicationFolderId);
}

void Fs::CreateFolder(uint16_t id, uint16_t parent)
{
    const uint16_t index = WriteFile(id, {});
    Rollback orphan([&] { RemoveFile(index); });

    Directory directory = m_Directory;
    directory.Enter(index, {parent, id});
    WriteDirectory(directory);
    orphan.Commit();
}

void Fs::ReadDirectory()
{
    const FileRecord* file = FindFile(&FileRecord::id, kDirectoryFileId);
    Require(file, CKR_DEVICE_ERROR);
    m_Directory = Directory::ParseDirectory(ReadFileData(file->index, 0, file->size));
}

void Fs::WriteDirectory(const Directory& directory)
{
    WriteFile(kDirectoryFileId, directory.SerializeDirectory());
    m_Directory = directory;
}

uint16_t Fs::WriteFile(uint16_t id, ByteView data)
{
    m_Apdu.CreateBuffer(data.size());
    WriteBufferData(0, data);

    const auto size = static_cast<uint16_t>(data.size());
    const auto existing = std::ranges::find(m_Files, id, &FileRecord::id);
    if (existing != m_Files.end()) {
        m_Apdu.CommitFile(existing->index);
        existing->size = size;
        return existing->index;
    }
    const uint16_t index = m_Apdu.CommitNewFile(id, false);
    m_Files.push_back({.index = index, .id = id, .isPrivate = false, .size = size});
    return index;
}

Bytes Fs::ReadFileData(uint16_t index, size_t offset, size_t length)
{
    Bytes data;
    while (data.size() < length)
        Append(data, m_Apdu.ReadFile(index, offset + data.size(), std::min(length - data.size(), Apdu::kMaxChunk)));
    return data;
}

void Fs::WriteBufferData(size_t offset, ByteView data)
{
    for (size_t done = 0; done < data.size(); done += Apdu::kMaxChunk)
        m_Apdu.WriteBuffer(offset + done, data.subspan(done, std::min(data.size() - done, Apdu::kMaxChunk)));
}

// Fills a new buffer on the card and returns its size.
size_t Fs::WriteObjectRecords(const AttributeList& stored)
{
    m_Apdu.CreateBuffer(FileSize(stored));

    size_t offset = 0;
    for (const auto& [type, value] : stored) {
        m_Apdu.WriteBuffer(offset, LittleEndian16(type));
        m_Apdu.WriteBuffer(offset + kFieldSize, LittleEndian16(value.size()));
        WriteBufferData(offset + kRecordHeaderSize, value);
        offset += kRecordHeaderSize + value.size();
    }
    return offset;
}

AttributeList Fs::ReadObjectRecords(const FileRecord& file)
{
    const LogSecretScope secret(file.isPrivate);

    size_t offset = 0;
    const auto read = [&](size_t length) {
        Require(length <= file.size - offset, CKR_DEVICE_ERROR);
        return ReadFileData(file.index, std::exchange(offset, offset + length), length);
    };
    const auto readField = [&] {
        const Bytes field = read(kFieldSize);
        return ByteReader(field, CKR_DEVICE_ERROR).ReadLittleEndian16();
    };

    AttributeList attributes;
    while (offset < file.size) {
        const CK_ATTRIBUTE_TYPE type = readField();
        attributes.SetAttribute(type, read(readField()));
    }
    if (HasCompressedValue(attributes))
        attributes.SetAttribute(CKA_VALUE, CompressionWrapper::Decompress(attributes.GetAttribute(CKA_VALUE)));
    ULongAttributesFromStorage(attributes);
    // Whatever the file says: taken for a session object, it would be entered anew by every search.
    attributes.SetAttribute(CKA_TOKEN, BoolToBytes(true));
    return attributes;
}

// Nothing when the file is gone, is no object, or is not for the eyes of whoever is logged in.
std::optional<AttributeList> Fs::ReadObject(uint16_t index)
{
    const FileRecord* file = FindFile(&FileRecord::index, index);
    if (!file || file->size == 0 || !m_Directory.FindObject(index))
        return std::nullopt;
    try {
        return ReadObjectRecords(*file);
    } catch (const Error& error) {
        // A user whose login the card has lost must hear of it, and not conclude that the object is gone.
        if (file->isPrivate && error.Code() == CKR_USER_NOT_LOGGED_IN && !m_LoginState.IsUserType(CKU_USER))
            return std::nullopt;
        throw;
    }
}

// Makes the card's buffer an object's file, at whichever index the card chooses, and returns that index.
uint16_t Fs::CommitObject(FileRecord file, uint16_t objectId, std::optional<uint16_t> formerIndex)
{
    file.index = m_Apdu.CommitNewFile(file.id, file.isPrivate);
    // A file that the directory does not list would take up room for good.
    Rollback orphan([&] { m_Apdu.DeleteFile(file.index); });

    if (file.index != formerIndex) {
        Directory directory = m_Directory;
        if (formerIndex)
            directory.Remove(*formerIndex);
        directory.Enter(file.index, {kObjectFolderId, objectId});
        WriteDirectory(directory);
    }

    // Another process may have deleted the file that had this index when we last listed.
    std::erase_if(m_Files, [&](const FileRecord& other) { return other.index == file.index; });
    m_Files.push_back(file);
    orphan.Commit();
    return file.index;
}

} // namespace vk::DataStore
