// Tag-length-value encodings: reads BER one element at a time, writes DER, and parses the card manager's short lists.
#pragma once

#include "Tools/Bytes.h"

#include <vkPKCS11.h>

#include <map>

namespace vk {

enum class TlvClass : uint8_t
{
    Universal,
    Application,
    Context,
    Private,
};

struct TlvTag
{
    TlvClass tagClass;
    uint64_t number;

    friend bool operator==(const TlvTag&, const TlvTag&) = default;
};

constexpr TlvTag kTagInteger{TlvClass::Universal, 2};
constexpr TlvTag kTagBitString{TlvClass::Universal, 3};
constexpr TlvTag kTagOctetString{TlvClass::Universal, 4};
constexpr TlvTag kTagNull{TlvClass::Universal, 5};
constexpr TlvTag kTagObjectIdentifier{TlvClass::Universal, 6};
constexpr TlvTag kTagSequence{TlvClass::Universal, 16};
constexpr TlvTag kTagSet{TlvClass::Universal, 17};

struct TlvNode
{
    TlvTag tag;
    bool constructed;
    size_t encodedLength; // of the whole element: the next one starts that far on
    Bytes value;          // without the end-of-contents octets
};

// The element at the front of `bytes`. Malformed or truncated input fails with CKR_ARGUMENTS_BAD and no log line.
TlvNode DecodeTlv(ByteView bytes);

Bytes EncodeTlv(TlvTag tag, bool constructed, ByteView value);
// The members are complete encodings; `sort` puts them into the order of a DER SET OF.
Bytes EncodeConstructed(TlvTag tag, bool sort, std::vector<Bytes> members);
Bytes EncodeSequence(std::vector<Bytes> members);
Bytes EncodeSet(std::vector<Bytes> members);

// A big-endian number as the shortest INTEGER that is not negative.
Bytes EncodeUnsignedInteger(ByteView number);
// Two numbers of equal length side by side, as the SEQUENCE of two INTEGERs in which ECDSA signatures travel.
Bytes EncodeIntegerPair(ByteView pair);
// `oid` is a complete encoding.
Bytes EncodeAlgorithmIdentifier(ByteView oid, bool nullParameter);
Bytes EncodeDigestInfo(ByteView oid, ByteView digest);

using ShortTlvList = std::map<uint8_t, Bytes>;

// Adds records of a one-byte tag, a one-byte length and a value to `records`. The result is CKR_OK or
// CKR_FUNCTION_FAILED; the records before a malformed one are kept.
[[nodiscard]] CK_RV ParseShortTlvList(ByteView bytes, ShortTlvList& records);

} // namespace vk
