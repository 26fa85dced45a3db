// The bounds-checked way through bytes that come from outside: card answers, stored files, DER.
#pragma once

#include "Tools/Bytes.h"
#include "Tools/Error.h"

namespace vk {

class ByteReader
{
public:
    // Reading past the end fails with `onShortInput`. The bytes must outlive the reader and the views that it gives.
    ByteReader(ByteView bytes, CK_RV onShortInput, SourcePosition where = SourcePosition::Current())
        : m_Rest(bytes), m_OnShortInput(onShortInput), m_Where(where)
    {
    }
    ByteReader(Bytes&&, CK_RV, SourcePosition = {}) = delete;

    size_t Remaining() const { return m_Rest.size(); }
    bool AtEnd() const { return m_Rest.empty(); }

    ByteView Read(size_t count)
    {
        Require(count <= m_Rest.size(), m_OnShortInput, m_Where);
        const ByteView taken = m_Rest.first(count);
        m_Rest = m_Rest.subspan(count);
        return taken;
    }

    ByteView ReadRest() { return Read(Remaining()); }

    ByteReader& Skip(size_t count)
    {
        Read(count);
        return *this;
    }

    uint8_t PeekByte() const { return ByteReader(*this).ReadByte(); }
    uint8_t ReadByte() { return Read(1).front(); }

    uint16_t ReadBigEndian16()
    {
        const ByteView bytes = Read(2);
        return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    }

    uint32_t ReadBigEndian32()
    {
        const uint32_t high = ReadBigEndian16();
        return high << 16 | ReadBigEndian16();
    }

    uint16_t ReadLittleEndian16()
    {
        const ByteView bytes = Read(2);
        return static_cast<uint16_t>(bytes[1] << 8 | bytes[0]);
    }

    uint32_t ReadLittleEndian32()
    {
        const uint32_t low = ReadLittleEndian16();
        return low | uint32_t{ReadLittleEndian16()} << 16;
    }

private:
    ByteView m_Rest;
    CK_RV m_OnShortInput;
    SourcePosition m_Where;
};

} // namespace vk
