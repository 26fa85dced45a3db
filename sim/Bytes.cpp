#include "sim/Bytes.h"

#include "sim/Apdu.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace sim {
namespace {

uint32_t ValueOf(ByteView bigEndian)
{
    uint32_t value = 0;
    for (const uint8_t byte : bigEndian)
        value = value << 8 | byte;
    return value;
}

Bytes ShortestBigEndian(uint64_t value)
{
    size_t size = 1;
    while (size < sizeof value && value >> (8 * size) != 0)
        ++size;
    return BigEndian(value, size);
}

} // namespace

Bytes FromHex(std::string_view digits)
{
    std::string packed(digits);
    std::erase(packed, ' ');
    if (packed.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits: " + packed);
    Bytes bytes(packed.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char* pair = &packed[2 * i];
        if (std::from_chars(pair, pair + 2, bytes[i], 16).ptr != pair + 2)
            throw std::invalid_argument("not hex: " + packed);
    }
    return bytes;
}

std::string ToHex(ByteView bytes)
{
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t byte : bytes)
        text += {kDigits[byte >> 4], kDigits[byte & 0x0F]};
    return text;
}

Bytes FromText(std::string_view text)
{
    return {text.begin(), text.end()};
}

Bytes Copy(ByteView bytes)
{
    return {bytes.begin(), bytes.end()};
}

Bytes Reversed(ByteView bytes)
{
    return {bytes.rbegin(), bytes.rend()};
}

Bytes BigEndian(uint64_t value, size_t size)
{
    return Reversed(LittleEndian(value, size));
}

Bytes LittleEndian(uint64_t value, size_t size)
{
    Bytes bytes(size);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(value);
        value >>= 8;
    }
    return bytes;
}

bool Equal(ByteView left, ByteView right)
{
    return std::ranges::equal(left, right);
}

bool StartsWith(ByteView bytes, ByteView prefix)
{
    return bytes.size() >= prefix.size() && Equal(bytes.first(prefix.size()), prefix);
}

void Append(Bytes& to, ByteView bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

void Cursor::ExpectEnd() const
{
    Require(AtEnd(), sw::kWrongLength);
}

uint8_t Cursor::U8()
{
    return Take(1).front();
}

uint16_t Cursor::U16()
{
    return static_cast<uint16_t>(ValueOf(Take(2)));
}

uint32_t Cursor::U32()
{
    return ValueOf(Take(4));
}

uint16_t Cursor::U16Le()
{
    return static_cast<uint16_t>(ValueOf(Reversed(Take(2))));
}

uint32_t Cursor::U32Le()
{
    return ValueOf(Reversed(Take(4)));
}

Bytes Cursor::Take(size_t count)
{
    Require(count <= Left(), sw::kWrongLength);
    Bytes taken = Copy(m_Rest.first(count));
    m_Rest = m_Rest.subspan(count);
    return taken;
}

Bytes Cursor::TakeCounted()
{
    return Take(U8());
}

Bytes Cursor::TakeRest()
{
    return Take(Left());
}

Tlv Cursor::TakeTlv()
{
    uint32_t tag = U8();
    for (bool more = (tag & 0x1F) == 0x1F; more; more = (tag & 0x80) != 0) {
        Require(tag >> 24 == 0, sw::kWrongData);
        tag = tag << 8 | U8();
    }
    size_t length = U8();
    if (length >= 0x80) {
        Require(length > 0x80 && length <= 0x84, sw::kWrongData);
        length = ValueOf(Take(length - 0x80));
    }
    return {tag, Take(length)};
}

Bytes EncodeTlv(uint32_t tag, ByteView value)
{
    Bytes encoded = ShortestBigEndian(tag);
    const Bytes length = ShortestBigEndian(value.size());
    if (value.size() >= 0x80)
        encoded.push_back(static_cast<uint8_t>(0x80 + length.size()));
    return Join(encoded, length, value);
}

std::vector<Tlv> ParseTlvs(ByteView bytes)
{
    std::vector<Tlv> list;
    for (Cursor cursor(bytes); !cursor.AtEnd();)
        list.push_back(cursor.TakeTlv());
    return list;
}

std::optional<Bytes> FindTlv(ByteView bytes, uint32_t tag)
{
    for (Tlv& object : ParseTlvs(bytes))
        if (object.tag == tag)
            return std::move(object.value);
    return std::nullopt;
}

Bytes RequireTlv(ByteView bytes, uint32_t tag)
{
    std::optional<Bytes> value = FindTlv(bytes, tag);
    if (!value)
        Refuse(sw::kWrongData);
    return std::move(*value);
}

} // namespace sim
