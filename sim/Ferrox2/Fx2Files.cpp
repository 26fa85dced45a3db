/*
 * Keeps the card's files in one directory under the root, with memory accounting and access
 * rights. A new file starts nameless in m_NewFile, is filled by WriteFile and enters the files map
 * when NameFile gives it an id and an access word. Existing files are reached through m_Selection
 * and m_SelectedFile, which SelectFile sets. SelectedFile then checks that a file is selected and
 * that the current login holds the right asked for.
 */
#include "sim/Ferrox2/Fx2Applet.h"

#include <algorithm>

namespace sim {

using namespace fx2;

namespace {

constexpr uint16_t kDirectoryId = 0x4242;
constexpr uint16_t kEndOfListing = 0xFFFF;
constexpr uint8_t kDirectoryType = 2;
constexpr size_t kLargestFile = 32749;
constexpr size_t kLargestChunk = 240;
constexpr size_t kRecordsPerAnswer = 32;

// P2 of the commands that write, list and select.
constexpr uint8_t kWriteNew = 1;
constexpr uint8_t kRewrite = 2;
constexpr uint8_t kListOn = 0;
constexpr uint8_t kListFirst = 1;
constexpr uint8_t kSelectRoot = 1;
constexpr uint8_t kSelectPath = 2;

// Within each group of an access word.
constexpr unsigned kAnybody = 1;
constexpr unsigned kSo = 2;
constexpr unsigned kUser = 4;

// Seven bytes: an id of 1, type 1, access 0x1BF and size 16 give 00 01 01 01 BF 00 10.
Bytes Record(uint16_t id, uint8_t type, uint16_t access, size_t size)
{
    return Join(BigEndian(id, 2), Bytes{type}, BigEndian(access, 2), BigEndian(size, 2));
}

Bytes Record(uint16_t id, const File& file)
{
    return Record(id, file.type, file.access, file.data.size());
}

// A file shortened by a rewrite keeps its allocated room, while one whose allocated is smaller
// than its data counts by the data.
size_t Room(const File& file)
{
    return std::max(file.allocated, file.data.size());
}

std::pair<uint16_t, uint16_t> TwoWords(const Command& command)
{
    Require(command.data.size() == 4, sw::kWrongLength);
    Cursor data(command.data);
    // Braces guarantee evaluation from left to right, so the first word read is the first
    // returned; a plain function call would not promise that.
    return {data.U16(), data.U16()};
}

} // namespace

size_t Fx2Applet::MemoryUsed() const
{
    size_t used = 0;
    for (const auto& entry : files)
        used += Room(entry.second);
    return used;
}

size_t Fx2Applet::FreeMemory() const
{
    // The min keeps the unsigned subtraction from wrapping round when the files take more than
    // memory.
    return memory - std::min(memory, MemoryUsed());
}

Answer Fx2Applet::MakeFile(const Command& command)
{
    Require(command.data.size() == 2, sw::kWrongLength);
    RequireLogin();
    // An earlier nameless file is dropped even if the new size is then refused.
    m_NewFile.reset();
    const size_t size = Cursor(command.data).U16();
    Require(size <= kLargestFile && size <= FreeMemory(), status::kNoMemory);
    // The data has its full size from the start, so WriteFile can copy into it without resizing.
    m_NewFile = {.data = Bytes(size), .allocated = size};
    return {};
}

Answer Fx2Applet::WriteFile(const Command& command)
{
    Require(command.p2 == kWriteNew || command.p2 == kRewrite, sw::kWrongParameters);
    Cursor fields(command.data);
    const uint16_t offset = fields.U16();
    const Bytes chunk = fields.Take(fields.U16());
    fields.ExpectEnd();
    Require(chunk.size() <= kLargestChunk, status::kDataLength);
    Require(command.p2 == kRewrite || m_NewFile, status::kWrongState);

    File& file = command.p2 == kRewrite ? SelectedFile(Right::Write) : *m_NewFile;
    // An offset beyond the present data is refused, so a rewrite cannot leave a gap.
    Require(offset <= file.data.size() && offset + chunk.size() <= Room(file), status::kOutsideFile);
    if (command.p2 == kRewrite) {
        // Room has to be noted before the resize, or the shorter data would lower the limit.
        // Writing 20 bytes at offset 0 of a 100-byte file leaves 20 bytes of data and 100
        // allocated, so further chunks can follow at offset 20.
        file.allocated = Room(file);
        file.data.resize(offset + chunk.size());
    }
    std::ranges::copy(chunk, file.data.begin() + offset);
    return {};
}

Answer Fx2Applet::NameFile(const Command& command)
{
    Require(command.p2 == 1, sw::kWrongParameters);
    const auto [id, access] = TwoWords(command);
    if (!m_NewFile || !directoryAccess || m_Selection != Selection::Directory)
        return status::kWrongState;
    Demand(*directoryAccess, Right::Write);
    // kEndOfListing closes a directory listing, so no file may bear that id.
    Require(id != 0 && id != kEndOfListing, sw::kWrongData);
    Require(!files.contains(id), status::kFileExists);
    // All checks are done by now; a refused name leaves m_NewFile waiting for another attempt.
    m_NewFile->access = access;
    files[id] = std::move(*m_NewFile);
    m_NewFile.reset();
    return {};
}

Answer Fx2Applet::MakeDirectory(const Command& command)
{
    const auto [id, access] = TwoWords(command);
    RequireSo();
    Require(m_Selection == Selection::Root, status::kWrongState);
    Require(id == kDirectoryId, sw::kWrongData);
    Require(!directoryAccess, status::kFileExists);
    // The access word also marks that the directory exists.
    directoryAccess = access;
    return {};
}

Answer Fx2Applet::RemoveFile(const Command& command)
{
    Cursor(command.data).ExpectEnd();
    SelectedFile(Right::Delete);
    files.erase(m_SelectedFile);
    // m_SelectedFile now names an erased entry, so the selection falls back to the directory.
    m_Selection = Selection::Directory;
    return {};
}

Answer Fx2Applet::ReadFile(const Command& command)
{
    const auto [offset, size] = TwoWords(command);
    const File& file = SelectedFile(Right::Read);
    Require(size <= kLargestChunk, status::kDataLength);
    Require(size_t{offset} + size <= file.data.size(), status::kOutsideFile);
    return Copy(ByteView(file.data).subspan(offset, size));
}

Answer Fx2Applet::ListDirectory(const Command& command)
{
    Require(command.p2 == kListFirst || command.p2 == kListOn, sw::kWrongParameters);
    Cursor fields(command.data);
    // To go on, the host sends the last id it received. upper_bound finds the next larger one even
    // if that file has since been deleted.
    auto next = command.p2 == kListFirst ? files.begin() : files.upper_bound(fields.U16());
    fields.ExpectEnd();
    if (!directoryAccess || m_Selection != Selection::Directory)
        return status::kWrongState;
    Demand(*directoryAccess, Right::Read);

    Bytes records;
    size_t count = 0;
    for (; next != files.end() && count < kRecordsPerAnswer; ++next, ++count)
        Append(records, Record(next->first, next->second));
    // The end record follows only a partly filled answer. With 40 files the answers hold 32
    // records, then 8 and the end record; with exactly 32, the second answer is empty.
    if (count != 0 && count < kRecordsPerAnswer)
        Append(records, Record(kEndOfListing, 0, 0, 0));
    return records;
}

// A path is the directory's id, optionally followed by one file id. A path that leads nowhere
// leaves the selection unchanged.
Answer Fx2Applet::SelectFile(const Command& command)
{
    Cursor path(command.data);
    if (command.p2 == kSelectRoot) {
        path.ExpectEnd();
        m_Selection = Selection::Root;
        return {};
    }
    Require(command.p2 == kSelectPath, sw::kWrongParameters);
    if (path.U16() != kDirectoryId || !directoryAccess)
        return status::kNoSuchFile;
    if (path.AtEnd()) {
        m_Selection = Selection::Directory;
        return Record(kDirectoryId, kDirectoryType, *directoryAccess, 0);
    }
    const auto found = files.find(path.U16());
    Require(found != files.end() && path.AtEnd(), status::kNoSuchFile);
    m_Selection = Selection::File;
    m_SelectedFile = found->first;
    return Record(found->first, found->second);
}

File& Fx2Applet::SelectedFile(Right right)
{
    const auto found = files.find(m_SelectedFile);
    Require(m_Selection == Selection::File && found != files.end(), status::kNoSuchFile);
    Demand(found->second.access, right);
    return found->second;
}

// An access word has three bits for each right, in the order of the Right values, and one matching
// role is enough. In 0x1BF the two lower groups are 7, open to anybody, and the third is 6, which
// admits the SO and the user only.
void Fx2Applet::Demand(uint16_t access, Right right) const
{
    const unsigned roles = kAnybody | (IsVerified(PinId::So) ? kSo : 0) | (IsVerified(PinId::User) ? kUser : 0);
    Require((unsigned{access} >> (3 * static_cast<int>(right)) & roles) != 0, status::kAccessDenied);
}

} // namespace sim
