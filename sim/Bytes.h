// Byte strings and the bounds-checked reading of command data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Spaces between the digits are allowed; anything else throws std::invalid_argument.
Bytes FromHex(std::string_view digits);
std::string ToHex(ByteView bytes);
Bytes FromText(std::string_view text);
Bytes Copy(ByteView bytes);
Bytes Reversed(ByteView bytes);
Bytes BigEndian(uint64_t value, size_t size);
Bytes LittleEndian(uint64_t value, size_t size);

bool Equal(ByteView left, ByteView right);
bool StartsWith(ByteView bytes, ByteView prefix);
void Append(Bytes& to, ByteView bytes);

template <typename... Pieces>
Bytes Join(const Pieces&... pieces)
{
    Bytes joined;
    (Append(joined, pieces), ...);
    return joined;
}

// A BER data object. The tag holds its bytes as they stand, such as 0x7F49.
struct Tlv
{
    uint32_t tag = 0;
    Bytes value;
};

// Reads from the front. Running out of bytes refuses the command with 67 00.
class Cursor
{
public:
    explicit Cursor(ByteView bytes) : m_Rest(bytes) {}

    size_t Left() const { return m_Rest.size(); }
    bool AtEnd() const { return m_Rest.empty(); }
    void ExpectEnd() const;

    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    uint16_t U16Le();
    uint32_t U32Le();
    Bytes Take(size_t count);
    Bytes TakeCounted(); // one length byte, then that many bytes
    Bytes TakeRest();
    Tlv TakeTlv();

private:
    ByteView m_Rest;
};

Bytes EncodeTlv(uint32_t tag, ByteView value);
std::vector<Tlv> ParseTlvs(ByteView bytes);
std::optional<Bytes> FindTlv(ByteView bytes, uint32_t tag);
// Refuses the command with 6A 80 when the tag is absent.
Bytes RequireTlv(ByteView bytes, uint32_t tag);

} // namespace sim
