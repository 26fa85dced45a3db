// The map is a packed data object whose CKA_VALUE is a row of records.
#include "Applets/Quarn/CMapFile.h"

#include "Applets/Quarn/PackedAttributes.h"
#include "Applets/Quarn/WellKnownPaths.h"
#include "Tools/Error.h"

#include <algorithm>

namespace vk {

namespace {

constexpr uint16_t kFileId = 0x867F;
constexpr size_t DEFAULT_GUID_SIZE = 80;
// At 90 bytes a record, CKA_VALUE runs from 450 to 2700 bytes. The default image spells out the
// 450 as 01 C2, so changing this minimum or the record size means changing that length too.
constexpr size_t kMinRecords = 5;
constexpr size_t kMaxRecords = 30;

constexpr uint8_t kValid = 0x01;
constexpr uint8_t kDefault = 0x02;
constexpr uint16_t kEscaped = 0x0080;

// Five escape bytes follow an identifier whose bytes do not all fit in 7 bits; each holds 7 of the bits taken away.
constexpr size_t kEscapeSize = 5;
constexpr size_t kBitsPerEscapeByte = 7;

using Word = std::array<uint8_t, 2>; // little-endian

// Made of bytes and byte arrays only, so it has no padding and can be laid over the raw value at
// any address: 80 + 1 + 1 + 4 * 2 = 90.
struct CMapRecordStruct
{
    std::array<uint8_t, DEFAULT_GUID_SIZE> guid;
    uint8_t flags;
    uint8_t reserved;
    Word signatureKeyBits;
    Word exchangeKeyBits;
    Word idLength;
    Word escapeFlag;

    // The identifier's length alone marks a record as used, which is why Insert insists on an
    // identifier that is not empty.
    bool IsFree() const { return idLength == Word{}; }
};
static_assert(sizeof(CMapRecordStruct) == 90);

using Records = std::vector<CMapRecordStruct>;

Records ToRecords(ByteView value)
{
    // The size must be a multiple of 90, which Load has checked. With a remainder the division
    // would round down and the copy would run past the records.
    Records records(value.size() / sizeof(CMapRecordStruct));
    CopyTo({reinterpret_cast<uint8_t*>(records.data()), value.size()}, value);
    return records;
}

ByteView ToValue(const Records& records)
{
    // A view into the vector, valid only while the vector lives and is not resized.
    return {reinterpret_cast<const uint8_t*>(records.data()), records.size() * sizeof(CMapRecordStruct)};
}

Records::iterator FindRecord(Records& records, const CMapFile::Guid& guid)
{
    // Compares the whole 80-byte field, so it depends on MakeGuid padding each name with zeros to
    // that size.
    return std::ranges::find_if(records, [&](const CMapRecordStruct& record) { return Equal(record.guid, guid.name); });
}

// Nothing when the name would be too long.
std::optional<CMapFile::Guid> MakeGuid(ByteView id)
{
    Bytes characters;
    std::array<uint8_t, kEscapeSize> escapes{};
    bool escaped = false;
    for (const uint8_t byte : id) {
        const size_t index = characters.size();
        const uint8_t character = byte & 0x7F;
        // Zero and backslash cannot stand in a name and are replaced. Such bytes skip the escape
        // step: 0x80 becomes 0x01 and sets no escape bit.
        if (character == '\0' || character == '\\') {
            characters.push_back(character == '\0' ? 0x01 : '[');
            continue;
        }
        characters.push_back(character);
        if (character != byte) {
            // Five escape bytes of 7 bits cover the first 35 characters. Later positions may hold
            // plain bytes, but not one with its top bit set.
            if (index >= kEscapeSize * kBitsPerEscapeByte)
                return std::nullopt;
            // One bit per position, highest first, with the top bit left clear so that an escape
            // byte itself fits in 7 bits. For 0xC1 at index 9 the character is 0x41, and the mark
            // is 0x40 >> 2 = 0x10 in escape byte 1.
            escapes[index / kBitsPerEscapeByte] |= 0x40 >> index % kBitsPerEscapeByte;
            escaped = true;
        }
    }
    if (escaped)
        Append(characters, escapes);
    // Each character takes two bytes, so 40 plain characters just fit, or 35 and the five escapes.
    if (2 * characters.size() > DEFAULT_GUID_SIZE)
        return std::nullopt;

    Bytes name;
    for (const uint8_t character : characters)
        Append(name, LittleEndian16(character));
    // The zero padding is part of the name as stored and compared.
    name.resize(DEFAULT_GUID_SIZE);
    return CMapFile::Guid{std::move(name), escaped};
}

// Unlike a packed file it has a hash of zeros.
Bytes MakeDefaultImage()
{
    // clang-format off
    return Concat({
        "00 86 86 7F 02 7F 0A"_hex,
        "80 13 10 00 14"_hex, Bytes(20),                                     // CKA_VK_OBJECT_HASH
        "00 00 00 00 04 00 00 00 00"_hex,                                    // CKA_CLASS
        "00 01 00 00 01 01"_hex,                                             // CKA_TOKEN
        "00 02 00 00 01 00"_hex,                                             // CKA_PRIVATE
        "00 03 10 00 00"_hex, Bytes(64, 0xFF),                               // CKA_LABEL
        "00 10 10 00 00"_hex, Bytes(32, 0xFF),                               // CKA_APPLICATION
        "00 11 10 01 C2"_hex, Bytes(kMinRecords * sizeof(CMapRecordStruct)), // CKA_VALUE
        "00 12 10 00 00"_hex, Bytes(8, 0xFF),                                // CKA_OBJECT_ID
        "01 70 00 00 01 01"_hex,                                             // CKA_MODIFIABLE
        "80 10 00 00 01 00"_hex,                                             // CKA_VK_OBJECT_FLAG
        Bytes(kStampSize),
    });
    // clang-format on
}

} // namespace

CMapFile::Guid CMapFile::GuidFromId(ByteView id)
{
    std::optional<Guid> guid = MakeGuid(id);
    // Raised here for callers that must have a name. Remove calls MakeGuid directly, since an
    // identifier that has no name cannot be in the map.
    if (!guid) {
        Log("%s: Guid size too long: %d\n", id.size());
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
    return std::move(*guid);
}

void CMapFile::Read(QuarnAPDU& apdu)
{
    // Cleared first, so that a card without the file leaves no attributes of an earlier read
    // behind. Unlike ReadRecords, a damaged file makes this fail.
    m_Attributes.Clear();
    if (apdu.TrySelectFile(WellKnownPaths::kContainerMap))
        Load(apdu.ReadFile());
}

void CMapFile::CreateDefault(QuarnAPDU& apdu)
{
    const Bytes image = MakeDefaultImage();
    apdu.SelectFileWithPath(WellKnownPaths::kContainerMap);
    apdu.WriteFile(image);
    // Loads the very bytes just written, so the attributes in memory match the card without
    // another read.
    Load(image);
}

bool CMapFile::Contains(QuarnAPDU& apdu, ByteView id)
{
    // An empty name would match every free record.
    if (id.empty())
        return false;
    const Guid guid = GuidFromId(id);
    if (!apdu.TrySelectFile(WellKnownPaths::kContainerMap))
        return false;
    Records records = ToRecords(ReadRecords(apdu));
    return FindRecord(records, guid) != records.end();
}

void CMapFile::Insert(QuarnAPDU& apdu, ByteView id, size_t exchangeKeyBits, size_t signatureKeyBits)
{
    Assert(!id.empty(), "id.empty() == false");
    const Guid guid = GuidFromId(id);
    apdu.SelectFileWithPath(WellKnownPaths::kContainerMap);
    // Kept unchanged until the end, because Replace writes it back if the new map cannot be
    // written.
    const Bytes before = ReadRecords(apdu);
    Records records = ToRecords(before);
    if (records.size() >= kMaxRecords) {
        Log("%s: Value size for cmap too long: %ld\n", before.size());
        Raise(CKR_DEVICE_MEMORY);
    }

    // The newest container is the only default one.
    for (CMapRecordStruct& record : records) {
        if (!record.IsFree())
            record.flags = kValid;
    }
    const auto free = std::ranges::find_if(records, &CMapRecordStruct::IsFree);
    // A freed slot is used before the map grows. The reference is taken after any growth, which
    // could have moved the records.
    CMapRecordStruct& record = free != records.end() ? *free : records.emplace_back();
    // Members not named here, the name among them, become zero, so nothing of a former container
    // stays in a reused slot. The length stored is that of the original identifier, not of the
    // name.
    record = {
        .flags = kValid | kDefault,
        .signatureKeyBits = LittleEndian16(signatureKeyBits),
        .exchangeKeyBits = LittleEndian16(exchangeKeyBits),
        .idLength = LittleEndian16(id.size()),
        .escapeFlag = LittleEndian16(guid.escaped ? kEscaped : 0),
    };
    CopyTo(record.guid, guid.name);

    Replace(apdu, before, ToValue(records));
}

void CMapFile::Remove(QuarnAPDU& apdu, ByteView id)
{
    const std::optional<Guid> guid = MakeGuid(id);
    if (id.empty() || !guid || !apdu.TrySelectFile(WellKnownPaths::kContainerMap))
        return;
    const Bytes before = ReadRecords(apdu);
    Records records = ToRecords(before);
    const auto record = FindRecord(records, *guid);
    if (record == records.end())
        return;

    // Above five records the row gets shorter; at five or fewer the slot is only zeroed, which
    // makes it free and keeps the map at its minimum size.
    if (records.size() > kMinRecords)
        records.erase(record);
    else
        *record = {};
    Replace(apdu, before, ToValue(records));
}

void CMapFile::Load(ByteView file)
{
    m_Attributes = UnpackAttributes(file);
    // The attributes are already replaced when this check fails, so a caller that catches the
    // error must load something valid, as ReadRecords does. An empty value passes as a map without
    // records.
    const size_t size = m_Attributes.GetAttribute(CKA_VALUE, false).size();
    if (size % sizeof(CMapRecordStruct) != 0) {
        Log("%s: Unsufficient cmap CKA_VALUE size: %ld\n", size);
        Raise(CKR_DEVICE_ERROR);
    }
}

Bytes CMapFile::ReadRecords(QuarnAPDU& apdu)
{
    // Outside the try block on purpose of scope: a failed read is passed on, and only contents
    // that cannot be parsed count as a damaged map.
    const Bytes file = apdu.ReadFile();
    try {
        Load(file);
    } catch (const Error&) {
        // A card pulled while its map was written must not be left unable to take or lose a key.
        Log("%s: Error reading cmap file for quarn - ignoring it\n");
        // Replaces the map in memory only. The card keeps its file until a caller writes, and then
        // the rollback copy is this empty map too.
        Load(MakeDefaultImage());
    }
    return m_Attributes.GetAttribute(CKA_VALUE, false);
}

// The file is written in pieces, and half a change must not cost the other containers their records.
void CMapFile::Replace(QuarnAPDU& apdu, ByteView before, ByteView records)
{
    // Armed before the first write, so leaving by an exception writes the old records back; Commit
    // calls that off.
    Rollback restore([&] { Write(apdu, before); });
    Write(apdu, records);
    restore.Commit();
}

void CMapFile::Write(QuarnAPDU& apdu, ByteView records)
{
    // Only the records change; label, flags and the other attributes loaded from the card are
    // packed again as they were. The file is selected here each time, so a rollback does not
    // depend on what the failed write left selected.
    m_Attributes.SetAttribute(CKA_VALUE, records);
    apdu.SelectFileWithPath(WellKnownPaths::kContainerMap);
    apdu.WriteFile(PackAttributes(m_Attributes, 0, kFileId, 0, true));
}

} // namespace vk
