/*
 * Decodes one BER element, and builds DER from the inside out, with the Encode functions all
 * ending in EncodeTlv. The decoding helpers advance one shared ByteReader and throw through Expect
 * on malformed input; they recurse only for indefinite lengths, and do not look inside definite
 * content. ParseShortTlvList reads a simpler format, with one octet each for tag and length, and
 * returns its failures as a code.
 */
#include "Tools/Tlv.h"

#include "Tools/ByteReader.h"

#include <algorithm>
#include <bit>

namespace vk {
namespace {

constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kHighTagNumber = 0x1F;
constexpr uint8_t kMoreOctets = 0x80;
constexpr uint8_t kLongLength = 0x80;
constexpr uint8_t kIndefiniteLength = 0x80;
constexpr uint8_t kReservedLength = 0xFF;
constexpr ByteView kEndOfContents = "00 00"_hex;

// Each level of indefinite length costs a stack frame of the host's.
constexpr int kMaxIndefiniteDepth = 64;

// Callers try the decoder on bytes that may be no BER at all, and log what that means to them.
void Expect(bool condition)
{
    if (!condition)
        throw Error(CKR_ARGUMENTS_BAD);
}

uint8_t ReadOctet(ByteReader& reader)
{
    Expect(!reader.AtEnd());
    return reader.ReadByte();
}

uint64_t ReadHighTagNumber(ByteReader& reader)
{
    uint64_t number = 0;
    for (uint8_t octet = kMoreOctets; octet & kMoreOctets;) {
        // The shift below needs seven free bits at the top, or it would lose part of the number.
        // The octets 81 01 give 1 << 7 | 1 = 129.
        Expect(std::countl_zero(number) >= 7);
        octet = ReadOctet(reader);
        number = number << 7 | (octet & 0x7F);
    }
    return number;
}

ByteView ReadDefiniteContent(ByteReader& reader, uint8_t lengthOctet)
{
    Expect(lengthOctet != kReservedLength);
    size_t length = lengthOctet;
    if (lengthOctet & kLongLength) {
        length = 0;
        for (int count = lengthOctet & 0x7F; count > 0; --count) {
            // Leading zero octets pass, as only a length too big for size_t is refused. After 82,
            // the octets 01 00 give 256.
            Expect(std::countl_zero(length) >= 8);
            length = length << 8 | ReadOctet(reader);
        }
    }
    Expect(length <= reader.Remaining());
    return reader.Read(length);
}

struct Element
{
    TlvTag tag;
    bool constructed;
    ByteView content;
};

Element ReadElement(ByteReader& reader, int depth);

// The end is found by walking whole elements, since 00 00 may also occur inside one. After 30 80,
// the bytes 02 01 05 00 00 leave `content` at 5 remaining and `reader` at 2 when the marker is
// met, so the content is 3 bytes long.
ByteView ReadIndefiniteContent(ByteReader& reader, int depth)
{
    Expect(depth <= kMaxIndefiniteDepth);
    ByteReader content = reader;
    for (;;) {
        Expect(reader.Remaining() >= kEndOfContents.size());
        // Peeks through a copy, so `reader` still stands at the element if this is not the end.
        if (Equal(ByteReader(reader).Read(kEndOfContents.size()), kEndOfContents))
            break;
        ReadElement(reader, depth);
    }
    const size_t length = content.Remaining() - reader.Remaining();
    reader.Skip(kEndOfContents.size());
    return content.Read(length);
}

Element ReadElement(ByteReader& reader, int depth)
{
    const uint8_t identifier = ReadOctet(reader);
    const bool constructed = identifier & kConstructed;
    TlvTag tag{static_cast<TlvClass>(identifier >> 6), static_cast<uint64_t>(identifier & kHighTagNumber)};
    if (tag.number == kHighTagNumber)
        tag.number = ReadHighTagNumber(reader);

    const uint8_t lengthOctet = ReadOctet(reader);
    if (lengthOctet != kIndefiniteLength)
        return {tag, constructed, ReadDefiniteContent(reader, lengthOctet)};
    // BER allows an indefinite length only for constructed elements, because the end marker is
    // recognised between members.
    Expect(constructed);
    return {tag, constructed, ReadIndefiniteContent(reader, depth + 1)};
}

// How many groups of `bits` bits a number needs.
int GroupsOf(int bits, uint64_t number)
{
    // Rounds up: 129 has 8 bits and needs (8 + 6) / 7 = 2 groups of seven. Zero needs none, but
    // neither caller passes it.
    return (static_cast<int>(std::bit_width(number)) + bits - 1) / bits;
}

void AppendIdentifier(Bytes& der, TlvTag tag, bool constructed)
{
    const unsigned form = static_cast<unsigned>(tag.tagClass) << 6 | (constructed ? kConstructed : 0);
    // Numbers from 31 up put 31 in the low five bits, which announces that the number follows.
    der.push_back(static_cast<uint8_t>(form | std::min<uint64_t>(tag.number, kHighTagNumber)));
    if (tag.number < kHighTagNumber)
        return;
    // The highest group goes first, and all but the last carry the continuation bit: 129 becomes
    // 81 01.
    for (int group = GroupsOf(7, tag.number) - 1; group >= 0; --group)
        der.push_back(static_cast<uint8_t>((tag.number >> 7 * group & 0x7F) | (group > 0 ? kMoreOctets : 0)));
}

void AppendLength(Bytes& der, size_t length)
{
    if (length < kLongLength)
        return der.push_back(static_cast<uint8_t>(length));
    // A length of 300 needs two octets and becomes 82 01 2C.
    const int count = GroupsOf(8, length);
    der.push_back(static_cast<uint8_t>(kLongLength | count));
    for (int group = count - 1; group >= 0; --group)
        der.push_back(static_cast<uint8_t>(length >> 8 * group));
}

} // namespace

TlvNode DecodeTlv(ByteView bytes)
{
    ByteReader reader(bytes, CKR_ARGUMENTS_BAD);
    const Element element = ReadElement(reader, 0);
    // The third value is the size of the whole element, including any end marker that the content
    // leaves out. Bytes after the element are no error, so a caller can compare this size with its
    // input.
    return {element.tag, element.constructed, bytes.size() - reader.Remaining(), ToBytes(element.content)};
}

Bytes EncodeTlv(TlvTag tag, bool constructed, ByteView value)
{
    Bytes der;
    AppendIdentifier(der, tag, constructed);
    AppendLength(der, value.size());
    Append(der, value);
    return der;
}

Bytes EncodeConstructed(TlvTag tag, bool sort, std::vector<Bytes> members)
{
    // DER orders the members of a SET OF by their encoded bytes.
    if (sort)
        std::ranges::sort(members);
    Bytes content;
    for (const Bytes& member : members)
        Append(content, member);
    return EncodeTlv(tag, true, content);
}

Bytes EncodeSequence(std::vector<Bytes> members)
{
    return EncodeConstructed(kTagSequence, false, std::move(members));
}

Bytes EncodeSet(std::vector<Bytes> members)
{
    return EncodeConstructed(kTagSet, true, std::move(members));
}

Bytes EncodeUnsignedInteger(ByteView number)
{
    while (!number.empty() && number.front() == 0)
        number = number.subspan(1);
    // INTEGER is signed, so a set top bit needs a zero octet before it: 80 becomes 00 80, while 00
    // 7F shrinks to 7F. Zero keeps one octet.
    const bool needsSignByte = number.empty() || number.front() >= 0x80;
    return EncodeTlv(kTagInteger, false, needsSignByte ? Concat({"00"_hex, number}) : ToBytes(number));
}

// Splits two equally wide numbers that stand back to back: 01 80 becomes 30 07 02 01 01 02 02 00
// 80.
Bytes EncodeIntegerPair(ByteView pair)
{
    const size_t half = pair.size() / 2;
    return EncodeSequence({EncodeUnsignedInteger(pair.first(half)), EncodeUnsignedInteger(pair.subspan(half))});
}

Bytes EncodeAlgorithmIdentifier(ByteView oid, bool nullParameter)
{
    // The OID must already carry its tag and length. An absent parameter is an empty member, which
    // adds nothing.
    return EncodeSequence({ToBytes(oid), nullParameter ? EncodeTlv(kTagNull, false, {}) : Bytes()});
}

Bytes EncodeDigestInfo(ByteView oid, ByteView digest)
{
    return EncodeSequence({EncodeAlgorithmIdentifier(oid, true), EncodeTlv(kTagOctetString, false, digest)});
}

CK_RV ParseShortTlvList(ByteView bytes, ShortTlvList& records)
{
    ByteReader reader(bytes, CKR_FUNCTION_FAILED);
    // The body runs before the end check, so an empty list fails. A repeated tag keeps its last
    // value, and records stored before a failure remain in `records`.
    do {
        if (reader.Remaining() < 2)
            return CKR_FUNCTION_FAILED;
        const uint8_t tag = reader.ReadByte();
        const uint8_t length = reader.ReadByte();
        if (length > reader.Remaining())
            return CKR_FUNCTION_FAILED;
        records[tag] = ToBytes(reader.Read(length));
    } while (!reader.AtEnd());
    return CKR_OK;
}

} // namespace vk
