#include "Applets/DataStore/DataStoreDirectory.h"

#include "Tools/ByteReader.h"

#include <algorithm>
#include <vector>

namespace vk::DataStore {
namespace {

// A slot as the image has it: the parent's slot number, then the identifier.
struct Group
{
    uint16_t parentSlot;
    uint16_t id;
};

constexpr size_t kGroupSize = 4;
constexpr Group kRootGroup = {kRootId, kRootId};

constexpr uint16_t kReservedIds[] = {0, kRootId, kDirectoryFileId, kApplicationFolderId, kObjectFolderId};

[[noreturn]] void FailAsCorrupted()
{
    Log("%s: Datastore FS corrupted\n");
    Raise(CKR_DEVICE_ERROR);
}

std::vector<Group> ReadGroups(ByteView image)
{
    if (image.size() > Directory::kImageSize)
        FailAsCorrupted();
    Require(image.size() % kGroupSize == 0, CKR_GENERAL_ERROR);

    std::vector<Group> groups;
    for (ByteReader reader(image, CKR_GENERAL_ERROR); !reader.AtEnd();)
        groups.push_back({reader.ReadLittleEndian16(), reader.ReadLittleEndian16()});
    return groups;
}

bool IsEmpty(const Group& group)
{
    return group.id == 0 && group.parentSlot == 0;
}

// A chain of parents longer than the directory has gone round in a circle.
bool LeadsToRoot(const std::vector<Group>& groups, size_t slot)
{
    for (size_t steps = 0; slot != 0; ++steps) {
        if (steps == groups.size() || slot >= groups.size() || IsEmpty(groups[slot]))
            return false;
        slot = groups[slot].parentSlot;
    }
    return true;
}

void AppendGroup(Bytes& image, const Group& group)
{
    Append(image, LittleEndian16(group.parentSlot));
    Append(image, LittleEndian16(group.id));
}

} // namespace

Directory Directory::ParseDirectory(ByteView image)
{
    const std::vector<Group> groups = ReadGroups(image);

    Directory directory;
    for (size_t slot = 0; slot < groups.size(); ++slot) {
        const Group& group = groups[slot];
        if (IsEmpty(group))
            continue;
        if (!LeadsToRoot(groups, slot))
            FailAsCorrupted();
        // The root is its own parent, and names itself by identifier.
        directory.m_Slots[slot] = {slot == 0 ? group.parentSlot : groups[group.parentSlot].id, group.id};
    }
    return directory;
}

Bytes Directory::SerializeDirectory() const
{
    Bytes image;
    AppendGroup(image, kRootGroup);
    for (const DirectoryEntry& entry : std::span(m_Slots).subspan(1)) {
        if (entry.id == 0) {
            AppendGroup(image, {});
            continue;
        }
        const std::optional<size_t> parentSlot = FindSlot(entry.parent);
        Require(parentSlot, CKR_DEVICE_ERROR);
        AppendGroup(image, {static_cast<uint16_t>(*parentSlot), entry.id});
    }
    return image;
}

void Directory::EnterRoot()
{
    m_Slots.front() = {kRootId, kRootId};
}

void Directory::Enter(uint16_t index, DirectoryEntry entry)
{
    Require(index != 0 && index < kSlotCount, CKR_GENERAL_ERROR);
    m_Slots[index] = entry;
}

void Directory::Remove(uint16_t index)
{
    Enter(index, {});
}

std::optional<uint16_t> Directory::FindObject(size_t index) const
{
    if (index == 0 || index >= kSlotCount || m_Slots[index].parent != kObjectFolderId)
        return std::nullopt;
    return m_Slots[index].id;
}

uint16_t Directory::NextObjectId() const
{
    Require(FindSlot(kObjectFolderId), CKR_DEVICE_ERROR);

    uint16_t id = 0;
    for (const DirectoryEntry& entry : m_Slots) {
        if (entry.parent == kObjectFolderId)
            id = std::max(id, entry.id);
    }
    // After FFFF the count starts again, among the identifiers that are free.
    do {
        ++id;
    } while (std::ranges::count(kReservedIds, id) != 0 || FindSlot(id));
    return id;
}

std::optional<size_t> Directory::FindSlot(uint16_t id) const
{
    const auto found = std::ranges::find(m_Slots, id, &DirectoryEntry::id);
    if (found == m_Slots.end())
        return std::nullopt;
    return found - m_Slots.begin();
}

} // namespace vk::DataStore
