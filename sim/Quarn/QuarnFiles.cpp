/*
 * Answers the commands that select, list, create, delete, resize, read and write the files of a
 * simulated card. The files sit in one flat map keyed by full path, two bytes per level, so
 * kinship between files is a matter of comparing prefixes. Handlers work on the file that
 * m_Current names; selecting, creating and deleting move it. A failed check throws its status
 * word, so changes come after the checks that could refuse them.
 */
#include "sim/Quarn/Objects.h"
#include "sim/Quarn/QuarnApplet.h"

#include <algorithm>

namespace sim {

using namespace quarn;

namespace {

// Unlike the statuses below, this one travels with data: ReadBinary sends it along with the bytes
// that were left.
constexpr uint16_t kEndOfFile = 0x6282;
constexpr uint16_t kMemoryFull = 0x6501;
constexpr uint16_t kWrongFileType = 0x6981;
constexpr uint16_t kFileExists = 0x6A89;
constexpr uint16_t kWrongOffset = 0x6B00;

constexpr uint8_t kByPath = 0x08;
constexpr uint8_t kWithParameters = 0x0C;
constexpr size_t kLargestFile = 0x7FFF;
constexpr size_t kLongestName = 16;
constexpr size_t kWholeRest = 256; // Le 00

// Ties a file type, whose value is the command's P1, to the right its directory must grant and to
// the exact length of its access conditions.
constexpr struct Creation
{
    FileType type;
    Right right;
    size_t accessSize;
} kCreations[] = {
    {FileType::Elementary, Right::CreateElementary, 8},
    {FileType::Dedicated, Right::CreateDedicated, 12},
    {FileType::Object, Right::CreateObject, 14},
};

const Creation& CreationOf(const Command& command)
{
    for (const Creation& creation : kCreations)
        if (command.p1 == static_cast<uint8_t>(creation.type) && command.p2 == 0)
            return creation;
    Refuse(sw::kWrongParameters);
}

uint16_t Number(ByteView bytes)
{
    Require(bytes.size() == 2, sw::kWrongData);
    return Cursor(bytes).U16();
}

// Needs a path of two bytes or more: 3F 00 50 15 gives 0x5015, and ParentOf gives 3F 00.
uint16_t IdOf(ByteView path)
{
    return Number(path.last(2));
}

Bytes ParentOf(ByteView path)
{
    return Copy(path.first(path.size() - 2));
}

// Builds the file from the content of the 0x62 template without touching the map, so bad
// parameters leave no trace.
File NewFile(const Creation& creation, ByteView parameters)
{
    File file;
    file.type = creation.type;
    file.name = FindTlv(parameters, 0x84).value_or(Bytes());
    file.access = RequireTlv(parameters, 0x86);
    Require(file.access.size() == creation.accessSize && RequireTlv(parameters, 0x8A) == Bytes{0x04}, sw::kWrongData);
    Require(file.name.size() <= kLongestName, sw::kWrongData);
    if (file.type == FileType::Elementary) {
        const size_t size = Number(RequireTlv(parameters, 0x80));
        Require(size <= kLargestFile, kMemoryFull);
        // The size is checked first; the new content is all zeros.
        file.data.resize(size);
    } else if (file.type == FileType::Object) {
        // Without tag 0x80 two zero bytes stand in, which Number reads as size 0.
        file.size = Number(FindTlv(parameters, 0x80).value_or(Bytes(2)));
        FillObject(file, parameters);
    }
    return file;
}

} // namespace

// Finds direct children alone: below 3F 00, the path 3F 00 50 15 counts, but 3F 00 50 15 00 01 is
// four bytes longer and does not.
std::vector<uint16_t> QuarnApplet::Children(const Bytes& path) const
{
    std::vector<uint16_t> ids;
    for (const auto& [child, file] : files)
        if (child.size() == path.size() + 2 && StartsWith(child, path))
            ids.push_back(IdOf(child));
    return ids;
}

File& QuarnApplet::Current()
{
    const auto found = files.find(m_Current);
    Require(found != files.end(), sw::kFileNotFound);
    return found->second;
}

// The type is checked before the right, so a file of the wrong type is reported as such even to a
// caller without the right.
File& QuarnApplet::Current(FileType type, Right right)
{
    File& file = Current();
    Require(file.type == type, kWrongFileType);
    Demand(file, right);
    return file;
}

// A selected directory stands for itself, another file for its parent. Callers index the map with
// the result, which would add an empty entry if the path were missing, hence the check.
Bytes QuarnApplet::CurrentDirectory()
{
    Bytes path = Current().type == FileType::Dedicated ? m_Current : ParentOf(m_Current);
    Require(files.contains(path), sw::kFileNotFound);
    return path;
}

// Adds or replaces a file within the card's memory. With memory 1000 and 950 in use, replacing a
// file of 100 by one of 140 adds 40 and passes at 990.
void QuarnApplet::Store(const Bytes& path, File file)
{
    const size_t before = files.contains(path) ? files[path].MemoryUsed() : 0;
    const size_t after = file.MemoryUsed();
    // The first comparison also keeps the unsigned subtraction from wrapping; a file that does not
    // grow is accepted however full the memory is.
    Require(after <= before || MemoryUsed() + (after - before) <= memory, kMemoryFull);
    files[path] = std::move(file);
}

Answer QuarnApplet::SelectFile(const Command& command)
{
    Require((command.p1 == 0 || command.p1 == kByPath) && (command.p2 == 0 || command.p2 == kWithParameters),
            sw::kWrongParameters);
    Require(command.p1 == kByPath || command.HasNoData(), sw::kWrongLength);
    // The data must be the complete key in the map, not a path relative to the current file.
    const Bytes path = command.p1 == kByPath ? command.data : MasterPath();
    Require(files.contains(path), sw::kFileNotFound);
    m_Current = path;
    return command.p2 == kWithParameters ? Current().ControlParameters(IdOf(path)) : Bytes();
}

Answer QuarnApplet::ListFiles(const Command& command)
{
    const bool all = command.P1P2() == 0;
    // With all set, the type is a placeholder that the loop does not look at.
    const FileType wanted = all ? FileType::Elementary : CreationOf(command).type;
    const Bytes directory = CurrentDirectory();
    Demand(files[directory], Right::Read);
    Bytes records;
    size_t count = 0;
    for (const uint16_t fileId : Children(directory)) {
        const File& file = files[ChildPath(directory, fileId)];
        if (all || file.type == wanted) {
            // A record holds the two-byte identifier and then the name, so file 0x5015 with a
            // two-byte name becomes D2 04 50 15 and the name.
            Append(records, EncodeTlv(0xD2, Join(BigEndian(fileId, 2), file.name)));
            ++count;
        }
    }
    return Join(EncodeTlv(0xD1, BigEndian(count, 2)), records);
}

Answer QuarnApplet::CreateFile(const Command& command)
{
    const Creation& creation = CreationOf(command);
    const Bytes directory = CurrentDirectory();
    Demand(files[directory], creation.right);
    const Bytes parameters = RequireTlv(command.data, 0x62);
    const Bytes path = ChildPath(directory, Number(RequireTlv(parameters, 0x83)));
    Require(!files.contains(path), kFileExists);
    // Store can still refuse for lack of memory, so m_Current moves after it.
    Store(path, NewFile(creation, parameters));
    // A new directory is not entered, whereas another new file becomes the current one.
    m_Current = creation.type == FileType::Dedicated ? directory : path;
    return sw::kOk;
}

Answer QuarnApplet::DeleteFile(const Command& command)
{
    Require(command.p1 <= 1 && command.p2 == 0, sw::kWrongParameters);
    Require((Current().type == FileType::Dedicated) == (command.p1 == 1), kWrongFileType);
    Demand(Current(), Right::Delete);

    const Bytes master = MasterPath();
    const Bytes builtinPin = ChildPath(master, id::kBuiltinPin);
    // The prefix match takes the selected file and whatever lies below it. It reads m_Current,
    // which must therefore keep its value until this is done.
    std::erase_if(files, [&](const auto& entry) {
        return StartsWith(entry.first, m_Current) && entry.first != master && entry.first != builtinPin;
    });
    // Forgets verifications whose object is gone, or a later object with the same identifier would
    // start out verified.
    std::erase_if(m_Verified, [&](uint16_t object) { return !files.contains(ChildPath(master, object)); });
    // The master directory stays selected after its content is wiped, as it has no parent to move
    // to.
    if (m_Current == master)
        m_Channel.EraseKeyPairs();
    else
        m_Current = ParentOf(m_Current);
    return sw::kOk;
}

Answer QuarnApplet::ResizeFile(const Command& command)
{
    // A copy, so that Store can compare old and new size and a refusal leaves the stored file as
    // it was.
    File file = Current(FileType::Elementary, Right::Write);
    Cursor data(command.data);
    const size_t size = data.U16();
    Require(data.U16() == 0, sw::kWrongData);
    data.ExpectEnd();
    Require(size <= kLargestFile, kMemoryFull);
    file.data.resize(size);
    Store(m_Current, std::move(file));
    return sw::kOk;
}

Answer QuarnApplet::ReadBinary(const Command& command)
{
    const ByteView contents = Current(FileType::Elementary, Right::Read).data;
    Require(command.le.has_value(), sw::kWrongLength);
    // An offset equal to the size is allowed and leaves an empty rest.
    Require(command.P1P2() <= contents.size(), kWrongOffset);
    const ByteView rest = contents.subspan(command.P1P2());
    const size_t wanted = command.le.value_or(0);
    if (wanted == kWholeRest)
        return Copy(rest);
    // From a file of 10 bytes, offset 8 and Le 4 give two bytes with kEndOfFile, while Le 00 has
    // already returned the same two as a success.
    return wanted <= rest.size() ? Answer(Copy(rest.first(wanted))) : Answer(Copy(rest), kEndOfFile);
}

Answer QuarnApplet::UpdateBinary(const Command& command)
{
    Bytes& contents = Current(FileType::Elementary, Right::Write).data;
    // Writing cannot extend a file: four bytes at offset 8 of a 10-byte file are refused as a
    // whole. The size stays the same, so Store is not needed.
    Require(command.P1P2() + command.data.size() <= contents.size(), kWrongOffset);
    std::ranges::copy(command.data, contents.begin() + command.P1P2());
    return sw::kOk;
}

} // namespace sim
