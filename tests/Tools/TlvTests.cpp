/*
 * Checks the BER decoder, the DER encoder and the parser for short records with one-byte tags and
 * lengths. Decoding is tested on hand-made elements and on malformed ones, and encoded headers are
 * compared with those OpenSSL writes. Containers are built from members that are already encoded.
 */
#include "Support/Expect.h"
#include "Support/Hex.h"
#include "Support/LogCapture.h"
#include "Tools/Tlv.h"

#include <openssl/asn1.h>

namespace vk::test {
namespace {

Bytes NestedIndefinite(size_t levels)
{
    Bytes ber;
    for (size_t i = 0; i < levels; ++i)
        Append(ber, "30 80"_hex);
    // Growing to four bytes per level adds the end markers as zeros: two levels give 30 80 30 80
    // 00 00 00 00.
    ber.resize(4 * levels);
    return ber;
}

TEST(Tlv, DecodesTheFirstElement)
{
    // Long tags are read in groups of seven bits: 81 80 00 is 1 << 14 = 0x4000. A length may have
    // leading zeros, even in ten octets. With an indefinite length the value leaves out the end
    // marker, which must be found by walking the elements: the zeros inside 04 02 00 00 are
    // content.
    const struct
    {
        const char* ber;
        TlvTag tag;
        bool constructed;
        const char* value;
    } cases[] = {
        {"30 03 02 01 05", kTagSequence, true, "02 01 05"},
        {"9F 22 01 AA", {TlvClass::Context, 34}, false, "AA"},
        {"FF 81 80 00 00", {TlvClass::Private, 0x4000}, true, ""},
        {"04 8A 00000000000000000001 AA", kTagOctetString, false, "AA"},
        {"A0 80 04 00 02 01 07 00 00", {TlvClass::Context, 0}, true, "04 00 02 01 07"},
        {"61 80 30 80 00 00 04 02 00 00 00 00", {TlvClass::Application, 1}, true, "30 80 00 00 04 02 00 00"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.ber);
        const TlvNode node = DecodeTlv(Concat({Hex(expected.ber), "FF"_hex}));
        EXPECT_EQ(node.tag, expected.tag);
        EXPECT_EQ(node.constructed, expected.constructed);
        EXPECT_EQ(node.encodedLength, Hex(expected.ber).size());
        EXPECT_EQ(node.value, Hex(expected.value));
    }
}

TEST(Tlv, MalformedInputFailsWithoutALogLine)
{
    const LogCapture log;
    // Some of these aim at overflow. Nine length octets holding 2^64 + 1 would wrap to 1 and match
    // the AA that follows, and eight octets of FF would wrap when added to an offset.
    for (const char* ber : {"", "04", "04 02 AA", "9F 22", "9F 82", "04 82 01", "04 FF", "04 80 00 00",
                            "A0 80 02 01 07", "A0 80 00", "A0 80 04 05 00 00", "04 88 FFFFFFFFFFFFFFFF AA",
                            "04 89 010000000000000001 AA", "1F FFFFFFFFFFFFFFFFFF7F 00"}) {
        EXPECT_FAILS(CKR_ARGUMENTS_BAD, DecodeTlv(Hex(ber))) << ber;
    }
    EXPECT_EQ(log.Text(), "");
}

TEST(Tlv, IndefiniteLengthsNestSixtyFourDeep)
{
    EXPECT_EQ(DecodeTlv(NestedIndefinite(64)).value, NestedIndefinite(63));
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, DecodeTlv(NestedIndefinite(65)));
    // The depth limit has to stop the descent early; following this many levels by recursion could
    // exhaust the stack.
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, DecodeTlv(NestedIndefinite(500'000)));
}

TEST(Tlv, HeadersAreOpenSSLsAtEveryBoundary)
{
    for (const int number : {0, 30, 31, 127, 128, 16383, 16384, 1 << 21, 1 << 28}) {
        for (const int length : {0, 127, 128, 255, 256, 65535, 65536}) {
            // ASN1_put_object writes just the header. The content stays zero, which is what
            // Bytes(length) holds in the comparison.
            Bytes expected(ASN1_object_size(1, length, number));
            uint8_t* header = expected.data();
            ASN1_put_object(&header, 1, length, number, V_ASN1_CONTEXT_SPECIFIC);

            const TlvTag tag{TlvClass::Context, static_cast<uint64_t>(number)};
            EXPECT_TRUE(EncodeTlv(tag, true, Bytes(length)) == expected) << number << ' ' << length;
            EXPECT_EQ(DecodeTlv(expected).tag, tag);
        }
    }
}

TEST(Tlv, SetIsSortedAndSequenceIsNot)
{
    // A SET is ordered by encoded bytes and not by number: 80 means -128 as an INTEGER, yet its
    // encoding sorts after that of 01.
    const std::vector members{EncodeTlv(kTagInteger, false, "80"_hex), EncodeTlv(kTagInteger, false, "01"_hex)};
    EXPECT_EQ(EncodeSet(members), Hex("31 06 02 01 01 02 01 80"));
    EXPECT_EQ(EncodeSequence(members), Hex("30 06 02 01 80 02 01 01"));
}

TEST(ShortTlvList, KeepsWhatPrecedesAFault)
{
    const struct
    {
        const char* bytes;
        CK_RV result;
        ShortTlvList records;
    } cases[] = {
        {"01 02 AA BB 02 00", CKR_OK, {{1, Hex("AA BB")}, {2, {}}}},
        {"01 01 AA 01 01 BB", CKR_OK, {{1, Hex("BB")}}},
        {"01 00 05", CKR_FUNCTION_FAILED, {{1, {}}}},
        {"01 03 AA BB", CKR_FUNCTION_FAILED, {}},
        {"", CKR_FUNCTION_FAILED, {}},
    };
    // A repeated tag keeps its last value. In "01 00 05" the 05 has no length, so parsing fails,
    // but record 1 stays in the list.
    for (const auto& expected : cases) {
        ShortTlvList records;
        EXPECT_RV(expected.result, ParseShortTlvList(Hex(expected.bytes), records)) << expected.bytes;
        EXPECT_EQ(records, expected.records) << expected.bytes;
    }
}

} // namespace
} // namespace vk::test
