// The tree that the host keeps over the applet's flat files: one slot for each file index, stored in a file of its own.
#pragma once

#include "Tools/Bytes.h"

#include <optional>

namespace vk::DataStore {

// File identifiers.
constexpr uint16_t kRootId = 0x3F00;
constexpr uint16_t kDirectoryFileId = 0x3333;
constexpr uint16_t kApplicationFolderId = 0xE00E;
constexpr uint16_t kObjectFolderId = 0x4242;

struct DirectoryEntry
{
    uint16_t parent = 0; // its identifier
    uint16_t id = 0;     // 0 in an empty slot
};

class Directory
{
public:
    static constexpr size_t kSlotCount = 512;
    static constexpr size_t kImageSize = 4 * kSlotCount;

    // A damaged image fails with CKR_DEVICE_ERROR.
    static Directory ParseDirectory(ByteView image);
    Bytes SerializeDirectory() const;

    // The root has slot 0, whatever its file's index.
    void EnterRoot();
    // An index that has no slot fails with CKR_GENERAL_ERROR.
    void Enter(uint16_t index, DirectoryEntry entry);
    void Remove(uint16_t index);

    // The identifier of the object with this file index, if that file is an object.
    std::optional<uint16_t> FindObject(size_t index) const;
    // Fails with CKR_DEVICE_ERROR when there is no folder for objects.
    uint16_t NextObjectId() const;

private:
    std::optional<size_t> FindSlot(uint16_t id) const;

    std::array<DirectoryEntry, kSlotCount> m_Slots;
};

} // namespace vk::DataStore
