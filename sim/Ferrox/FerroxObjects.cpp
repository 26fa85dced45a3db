// The object store.
#include "sim/Ferrox/Codes.h"

#include <algorithm>

namespace sim {

using namespace fx1;

namespace {

constexpr size_t kObjectOverhead = 94;
constexpr size_t kAttributeOverhead = 32;

// On T=0 a long value comes in pieces, numbered from 80 in the top byte of the attribute type.
constexpr size_t kPieceSize = 200;
constexpr uint32_t kPieceMask = 0xFF000000;
constexpr uint32_t kFirstPiece = 0x80000000;
constexpr uint32_t kPieceStep = 0x01000000;

// What the card has decided about its own keys may be written again, but not changed.
constexpr uint32_t kFixedAttributes[] = {
    attribute::kClass,           attribute::kToken,        attribute::kPrivate,     attribute::kSensitive,
    attribute::kUnwrap,          attribute::kValueLength,  attribute::kExtractable, attribute::kNeverExtractable,
    attribute::kAlwaysSensitive, attribute::kParameterSet,
};

size_t SizeOf(const Object& object)
{
    size_t size = kObjectOverhead + object.privateKey.size();
    for (const auto& [type, value] : object.attributes)
        size += kAttributeOverhead + value.size();
    return size;
}

Bytes Record(uint32_t type, ByteView value)
{
    return Join(BigEndian(type, 4), BigEndian(value.size(), 2), value);
}

uint16_t TakeOnlyId(Cursor& data)
{
    const uint16_t id = data.U16();
    data.ExpectEnd();
    return id;
}

} // namespace

size_t FerroxApplet::MemoryUsed() const
{
    size_t used = 0;
    for (const auto& [id, object] : objects)
        used += SizeOf(object);
    return used;
}

size_t FerroxApplet::FreeMemory() const
{
    return m_Memory - std::min(m_Memory, MemoryUsed());
}

void FerroxApplet::SetFreeMemory(size_t bytes)
{
    m_Memory = MemoryUsed() + bytes;
}

uint16_t FerroxApplet::Add(Object object)
{
    Require(SizeOf(object) <= FreeMemory() && objects.size() < UINT16_MAX, rv::kDeviceMemory);
    while (nextId == 0 || objects.contains(nextId))
        ++nextId;
    objects.emplace(nextId, std::move(object));
    return nextId++;
}

bool FerroxApplet::IsVisible(const Object& object) const
{
    return m_LoggedIn == Role::User || !IsTrue(object, attribute::kPrivate);
}

Object& FerroxApplet::Find(uint16_t id, uint16_t whenAbsent)
{
    const auto found = objects.find(id);
    Require(found != objects.end() && IsVisible(found->second), whenAbsent);
    return found->second;
}

Bytes FerroxApplet::List(bool generated) const
{
    Bytes entries;
    size_t count = 0;
    for (const auto& [id, object] : objects) {
        if (IsVisible(object) && (object.generated == generated || faults.listsEverything)) {
            Append(entries, Join(BigEndian(id, 2), Bytes{static_cast<uint8_t>(object.type)}));
            ++count;
        }
    }
    return Join(Bytes{0}, BigEndian(count, 2), entries);
}

Answer FerroxApplet::ListGenerated(Cursor& /*data*/)
{
    return List(true);
}

Answer FerroxApplet::ListCreated(Cursor& /*data*/)
{
    return List(false);
}

Answer FerroxApplet::CreateObject(Cursor& data)
{
    const ObjectType type{data.U8()};
    data.ExpectEnd();
    Require(type == ObjectType::PublicKey || type == ObjectType::Certificate || type == ObjectType::Data,
            rv::kArgumentsBad);
    return BigEndian(Add({.type = type}), 2);
}

Answer FerroxApplet::DeleteObject(Cursor& data)
{
    Require(objects.erase(TakeOnlyId(data)) != 0, rv::kObjectHandleInvalid);
    return {};
}

Answer FerroxApplet::ReadAttributeTypes(Cursor& data)
{
    const Object& object = Find(TakeOnlyId(data), rv::kObjectHandleInvalid);
    Bytes list = Join(Bytes{static_cast<uint8_t>(object.type)}, BigEndian(object.attributes.size(), 2));
    for (const auto& [type, value] : object.attributes)
        Append(list, BigEndian(type, 4));
    return list;
}

Answer FerroxApplet::ReadAttribute(Cursor& data)
{
    const uint16_t id = data.U16();
    const uint32_t type = data.U32Le();
    data.ExpectEnd();
    const Attributes& attributes = Find(id, rv::kObjectHandleInvalid).attributes;
    Require(attributes.contains(type), rv::kAttributeTypeInvalid);
    return Join(BigEndian(id, 2), Record(type, attributes.at(type)));
}

Answer FerroxApplet::ReadObject(Cursor& data)
{
    Bytes records;
    for (const auto& [type, value] : Find(TakeOnlyId(data), rv::kObjectHandleInvalid).attributes)
        Append(records, Record(type, value));
    return records;
}

Answer FerroxApplet::WriteAttribute(Cursor& data)
{
    const std::optional<SplitValue> split = std::exchange(m_Split, std::nullopt);
    const uint16_t id = data.U16();
    const uint32_t type = data.U32Le();
    const Bytes value = data.Take(data.U16());
    data.ExpectEnd();
    Object& object = Find(id, rv::kObjectHandleInvalid);
    Require(!value.empty() || !faults.refusesEmptyValues, rv::kAttributeValueInvalid);

    const bool continues = split && split->id == id && split->nextType == type;
    const bool begins = m_Protocol == Protocol::T0 && (type & kPieceMask) == kFirstPiece && value.size() == kPieceSize;
    if (!begins && !continues) {
        const bool isStrayPiece = (type & kPieceMask) > kFirstPiece && type != attribute::kParameterSet;
        Require(m_Protocol == Protocol::T1 || !isStrayPiece, rv::kAttributeTypeInvalid);
        Store(object, type, value);
        return {};
    }

    const uint32_t wholeType = type & ~kPieceMask;
    Store(object, wholeType, continues ? Join(object.attributes[wholeType], value) : value);
    if (value.size() == kPieceSize && (type & kPieceMask) != kPieceMask)
        m_Split = {.id = id, .nextType = type + kPieceStep};
    return {};
}

void FerroxApplet::Store(Object& object, uint32_t type, Bytes value) const
{
    const auto present = object.attributes.find(type);
    const bool isNew = present == object.attributes.end();
    if (object.generated) {
        const bool changes = isNew ? !value.empty() : present->second != value;
        const bool isFixed = type == attribute::kValue
                                 ? object.type != ObjectType::DerivedKey || faults.fixesDerivedValues
                                 : !isNew && std::ranges::count(kFixedAttributes, type) != 0;
        Require(!(changes && isFixed), rv::kAttributeReadOnly);
    }
    const size_t freed = isNew ? 0 : kAttributeOverhead + present->second.size();
    Require(kAttributeOverhead + value.size() <= FreeMemory() + freed, rv::kDeviceMemory);
    object.attributes[type] = std::move(value);
}

} // namespace sim
