/*
 * Checks the text conversions: Base64, Windows-1251 to and from UTF-8, card labels, blank-padded
 * fields and hex. Base64 is compared with OpenSSL; the code page tests run against the two tables
 * of signs below, which leave out byte 0x98.
 */
#include "Support/Expect.h"
#include "Support/Hex.h"
#include "Tools/Base64.h"
#include "Tools/CodePage.h"

#include <openssl/evp.h>

namespace vk::test {
namespace {

// Windows-1251 from 0x80 to 0x97, and from 0x99 on.
constexpr std::string_view kLowSigns = "ЂЃ‚ѓ„…†‡€‰Љ‹ЊЌЋЏђ‘’“”•–—";
constexpr std::string_view kHighSigns = "™љ›њќћџ\u00A0ЎўЈ¤Ґ¦§Ё©Є«¬\u00AD®Ї°±Ііґµ¶·ё№є»јЅѕї"
                                        "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя";

std::string InField(ByteView cp1251, size_t size)
{
    // The dots show which bytes the conversion left untouched.
    Bytes field(size, '.');
    cp1251toUtf8(cp1251, field);
    return std::string(AsText(field));
}

TEST(Base64, AgreesWithOpenSSLAtEveryLength)
{
    for (size_t size = 0; size <= 260; ++size) {
        const Bytes data = Counting(size, 0xF0);
        Bytes text(2 * size + 5);
        text.resize(EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(size)));
        EXPECT_EQ(Base64Encode(data), AsText(text));
        EXPECT_EQ(Base64Decode(text), data);
    }
}

TEST(Base64, DecodingEndsAtTheFirstForeignCharacter)
{
    EXPECT_EQ(Base64Decode(Text("Zm9vYg")), Text("foob"));
    // A single leftover character carries six bits, too few for a byte, so it is dropped. The two
    // leftover characters above carry twelve and give one byte.
    EXPECT_EQ(Base64Decode(Text("Zm9vY")), Text("foo"));
    EXPECT_EQ(Base64Decode(Text("Zm9v\nYmFy")), Text("foo"));
    EXPECT_EQ(Base64Decode(Text("Zg==Zm9v")), Text("f"));
    EXPECT_EQ(Base64Decode(Hex("5A 67 00 5A 67")), Text("f"));
}

TEST(CodePage, PinsKeepTheBytesThatIssuedCardsHold)
{
    Bytes pin = Hex("80");
    ASSERT_TRUE(utf8toCP1251(Concat({Text("a1"), Text(kLowSigns), Text(kHighSigns), "C0 80"_hex}), pin));
    // The output is appended to what pin already holds. The low signs come out one above their
    // Windows-1251 byte, Ђ as 0x81 and — as 0x98, while PrepareLabel gives the true bytes from
    // 0x80 on. Stored PINs depend on this, so the two conversions must stay different. The
    // overlong C0 80 becomes a zero byte.
    EXPECT_EQ(pin, Concat({"80 61 31"_hex, Counting(24, 0x81), Counting(103, 0x99), "00"_hex}));
}

TEST(CodePage, ConversionStopsAtWhatHasNoByte)
{
    // In turn: a letter outside the code page, a four-byte character, two truncated sequences, a
    // stray continuation byte and two overlong forms. What was converted before the fault stays in
    // the output.
    for (const char* bad : {"C3 A9", "F0 9F 98 80", "D0", "E2 80", "B0 80 80", "C1 BF", "C1 81"}) {
        Bytes output;
        EXPECT_FALSE(utf8toCP1251(Concat({Text("—"), Hex(bad)}), output)) << bad;
        EXPECT_EQ(output, Hex("98")) << bad;
    }
}

TEST(CodePage, EveryByteReadsAsItsCharacter)
{
    const std::string all = std::string(kLowSigns) + "\x7F" + std::string(kHighSigns);
    EXPECT_EQ(InField(Counting(128, 0x80), all.size()), all);
}

TEST(CodePage, FieldTakesWholeCharactersOnly)
{
    // А takes two bytes and € three, so € does not fit in the two that remain. Conversion stops
    // there: the 41 after it would fit but is not written.
    EXPECT_EQ(InField("C0 88 41"_hex, 4), "А..");
    EXPECT_EQ(InField("C0 88 41"_hex, 5), "А€");
    EXPECT_EQ(InField({}, 2), "..");
}

TEST(Label, HoldsTheTrueBytesAndReadsBackAsWritten)
{
    const Bytes label = PrepareLabel(Text(kLowSigns));
    EXPECT_EQ(label, Concat({Counting(24, 0x80), Bytes(8, ' ')}));
    EXPECT_EQ(InField(label, kLowSigns.size()), kLowSigns);
}

TEST(Label, IsPaddedOrRefused)
{
    EXPECT_EQ(PrepareLabel(nullptr, 5), Bytes(32, ' '));
    EXPECT_EQ(PrepareLabel(Bytes(32, 'x')), Bytes(32, 'x'));
    EXPECT_FAILS(CKR_GENERAL_ERROR, PrepareLabel(Bytes(33, 'x')));
    EXPECT_FAILS(CKR_DATA_INVALID, PrepareLabel(Text("café")));
}

TEST(TextField, IsBlankPaddedWithoutTerminator)
{
    Bytes field = Text("......");
    const auto copy = [&](std::string_view text) {
        CopyBlankPadded(text, MutableByteView(field).first(5));
        return AsText(field);
    };
    EXPECT_EQ(copy("abcdefg"), "abcde.");
    // The blanks must also overwrite the "de" left by the call before. The sixth byte lies outside
    // the view and stays a dot.
    EXPECT_EQ(copy("abc"), "abc  .");
    EXPECT_EQ(copy({"a\0b", 3}), "a    .");
}

TEST(HexText, IsUpperCaseHighNibbleFirst)
{
    EXPECT_EQ(ToHex(Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}), "0123456789ABCDEF");
}

} // namespace
} // namespace vk::test
