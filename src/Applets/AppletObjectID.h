// Where an object lives on its card: a path, a file identifier or a record number, as its driver sees fit.
// An empty identifier marks an object that exists only in host memory.
#pragma once

#include "Tools/Bytes.h"

#include <set>
#include <string>

namespace vk {

class AppletObjectID
{
public:
    // Shorter identifiers first, then by the first differing byte.
    struct Less
    {
        bool operator()(const AppletObjectID& left, const AppletObjectID& right) const;
    };

    AppletObjectID() = default;
    explicit AppletObjectID(ByteView bytes) : m_Bytes(ToBytes(bytes)) {}

    static AppletObjectID FromFileId(uint16_t fileId);
    static AppletObjectID MakeChild(ByteView parent, uint16_t fileId);

    ByteView GetBytes() const { return m_Bytes; }
    // The last two bytes.
    uint16_t GetFileId() const;
    std::string ToHexString() const;

    bool IsEmpty() const { return m_Bytes.empty(); }
    bool IsEqual(const AppletObjectID& other) const { return m_Bytes == other.m_Bytes; }

private:
    Bytes m_Bytes;
};

using ObjectIdSet = std::set<AppletObjectID, AppletObjectID::Less>;

} // namespace vk
