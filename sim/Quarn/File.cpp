#include "sim/Quarn/File.h"

#include <algorithm>

namespace sim::quarn {
namespace {

constexpr size_t kFileOverhead = 32;
constexpr size_t kTriesOffset = 4;

// Which two-byte condition of tag 86 guards what.
constexpr struct
{
    FileType type;
    Right right;
    size_t position;
} kConditions[] = {
    {FileType::Elementary, Right::Read, 0},
    {FileType::Elementary, Right::Write, 1},
    {FileType::Elementary, Right::Delete, 3},
    {FileType::Dedicated, Right::CreateElementary, 0},
    {FileType::Dedicated, Right::CreateObject, 1},
    {FileType::Dedicated, Right::Delete, 3},
    {FileType::Dedicated, Right::Read, 4},
    {FileType::Dedicated, Right::CreateDedicated, 5},
    {FileType::Object, Right::Read, 0},
    {FileType::Object, Right::Write, 1},
    {FileType::Object, Right::Delete, 3},
    {FileType::Object, Right::Generate, 4},
    {FileType::Object, Right::Unblock, 5},
    {FileType::Object, Right::Use, 6},
};

// By the low half of the header's first byte, and its third byte.
constexpr struct
{
    uint8_t objectClass;
    uint8_t algorithm;
    ObjectKind kind;
} kKinds[] = {
    {0, 0x00, ObjectKind::Pin},       {0, 0x01, ObjectKind::Biometric}, {0, 0x0F, ObjectKind::Composite},
    {1, 0x10, ObjectKind::SecretKey}, {1, 0x11, ObjectKind::SecretKey}, {5, 0x20, ObjectKind::RsaKey},
    {3, 0x30, ObjectKind::EcKey},
};

Bytes Secrets(const File& file)
{
    Bytes secrets = EncodeTlv(0xC0, file.data);
    for (const auto& [tag, value] : file.key)
        Append(secrets, EncodeTlv(tag, value));
    for (const auto& [index, finger] : file.fingers)
        Append(secrets, EncodeTlv(0xEA, Join(EncodeTlv(0x81, finger.publicData), EncodeTlv(0x82, finger.reference),
                                             EncodeTlv(0x83, Bytes{index}), EncodeTlv(0x84, finger.matcher))));
    return secrets;
}

} // namespace

ObjectKind File::Kind() const
{
    if (type != FileType::Object || header.size() <= kTriesOffset)
        return ObjectKind::None;
    for (const auto& row : kKinds)
        if (row.objectClass == (header[0] & 0x0F) && row.algorithm == header[2])
            return row.kind;
    return ObjectKind::None;
}

uint16_t File::Condition(Right right) const
{
    for (const auto& row : kConditions) {
        if (row.type == type && row.right == right) {
            Cursor conditions(access);
            conditions.Take(2 * row.position);
            return conditions.U16();
        }
    }
    return kNever;
}

Bytes File::ControlParameters(uint16_t fileId) const
{
    Bytes content = Join(EncodeTlv(0x8A, Bytes{0x04}), EncodeTlv(0x83, BigEndian(fileId, 2)));
    if (type != FileType::Dedicated)
        Append(content, EncodeTlv(0x80, BigEndian(type == FileType::Object ? size : data.size(), 2)));
    if (type == FileType::Object) {
        Bytes shown = header;
        if (shown.size() > kTriesOffset)
            shown[kTriesOffset] = static_cast<uint8_t>(triesLeft << 4 | maxTries);
        Append(content, EncodeTlv(0x85, shown));
    }
    Append(content, EncodeTlv(0x86, access));
    if (!name.empty())
        Append(content, EncodeTlv(0x84, name));
    return EncodeTlv(0x62, content);
}

Bytes File::Encode() const
{
    return Join(Bytes{static_cast<uint8_t>(type)}, ControlParameters(0), Secrets(*this));
}

size_t File::MemoryUsed() const
{
    // A key to be generated has its room set aside from the start.
    return kFileOverhead + std::max(Secrets(*this).size(), size_t{size} * 5);
}

Bytes MasterPath()
{
    return {0x3F, 0x00};
}

Bytes ChildPath(ByteView parent, uint16_t fileId)
{
    return Join(parent, BigEndian(fileId, 2));
}

} // namespace sim::quarn
