/*
 * Pins the byte layouts of stored objects and card files by comparing results with hex written out
 * by hand. A packed attribute file has a seven-byte header ending in the record count, then
 * records of type, flag byte, two-byte length and value, then a four-byte trailer. Pack builds
 * such files, and UnpackAttributes reads them back along with damaged and hand-made ones. The
 * QuarnTemplates tests cover TLV objects, access conditions and container file names.
 */
#include "Applets/Quarn/ObjectAccess.h"
#include "Applets/Quarn/PackedAttributes.h"
#include "Applets/Quarn/ScriptedSender.h"
#include "Support/LogCapture.h"
#include "Support/Template.h"

#include <openssl/sha.h>

namespace vk::test {
namespace {

using testing::HasSubstr;

Bytes Pack(const Template& object)
{
    return PackAttributes(object.ToList(), 0, 0x0600, 0x04030201, false);
}

TEST(QuarnPackedFile, StartsWithItsHashAndPadsWhatMayChange)
{
    // The hash record comes first although the template lists it last. The header's 0074 is 116,
    // four less than the 120 bytes of the file, and 04 counts the records. The empty label still
    // reserves 64 filler bytes.
    Bytes expected = Hex("00 060600 0074 04"
                         "8013 10 0014" +
                         Times(20, 0) +
                         "0000 00 0004 00000000  0001 00 0001 01"
                         "0003 10 0000" +
                         Times(64, 0xFF) + "01020304");
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(expected.data(), expected.size(), digest);
    // The hash covers the whole file with its own 20 bytes at zero, so it goes in after hashing.
    // Offset 12 is the file header of 7 plus the record head of 5.
    std::ranges::copy(digest, expected.begin() + 12);

    EXPECT_EQ(Pack({{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_LABEL, ""}, {CKA_VK_OBJECT_HASH, Counting(20)}}),
              expected);
}

TEST(QuarnPackedFile, RoomAndFlagsDependOnTheClass)
{
    const Template object{{CKA_TRUSTED, true}, {CKA_SUBJECT, "s"}};
    EXPECT_THAT(ToHex(Pack(object.With({{CKA_CLASS, CKO_CERTIFICATE}}))), HasSubstr("008650000101"
                                                                                    "010100000173" +
                                                                                    Times(98, 0xFF) + "01020304"));
    // One byte of subject and 31 of filler make 32 here, while the certificate above has 98 of
    // filler.
    EXPECT_THAT(ToHex(Pack(object.With({{CKA_CLASS, CKO_PUBLIC_KEY}}))), HasSubstr("008632000101"
                                                                                   "010110000173" +
                                                                                   Times(31, 0xFF) + "01020304"));
}

TEST(QuarnPackedFile, ComesBackAsItWent)
{
    // Values that are shorter than their room, fill it or overflow it, and look like padding.
    for (const size_t size : {0, 10, 63, 64, 70}) {
        const Template object{{CKA_CLASS, CKO_CERTIFICATE},
                              {CKA_LABEL, Bytes(size, 0xFF)},
                              {CKA_SUBJECT, Bytes(size, 0xFF)},
                              {CKA_COMPRESSED, true},
                              {CKA_VALUE, Bytes(5000, 'v')},
                              {0x80000FFF, "vendor"},
                              {CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION}};
        const Bytes file = Pack(object);
        // The 5000 equal bytes must be compressed to fit below 500, since the next check finds
        // them again.
        EXPECT_LT(file.size(), 500u);
        const AttributeList back = UnpackAttributes(file);
        EXPECT_TRUE(back.Contains(object.ToList()) && back.size() == object.Count()) << size;
    }
}

TEST(QuarnPackedFile, KeyMaterialStaysOut)
{
    const Template key{{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_VALUE, "v"},      {CKA_PRIVATE_EXPONENT, "d"},
                       {CKA_PRIME_1, "p"},           {CKA_PRIME_2, "q"},    {CKA_EXPONENT_1, "1"},
                       {CKA_EXPONENT_2, "2"},        {CKA_COEFFICIENT, "c"}};
    const auto stored = [&](const Template& changes) {
        std::set<CK_ATTRIBUTE_TYPE> types;
        for (const auto& attribute : UnpackAttributes(Pack(key.With(changes))))
            types.insert(attribute.first);
        return types;
    };
    using testing::ElementsAre;
    // The primes, their exponents and the coefficient are dropped even when the key is not
    // sensitive. The set sorts by type number, which gives the expected order.
    EXPECT_THAT(stored({{CKA_SENSITIVE, false}}),
                ElementsAre(CKA_CLASS, CKA_VALUE, CKA_SENSITIVE, CKA_PRIVATE_EXPONENT));
    EXPECT_THAT(stored({{CKA_SENSITIVE, true}}), ElementsAre(CKA_CLASS, CKA_SENSITIVE));
    EXPECT_THAT(stored({{CKA_SENSITIVE, true}, {CKA_CLASS, CKO_SECRET_KEY}}), ElementsAre(CKA_CLASS, CKA_SENSITIVE));
    // A data object keeps its CKA_VALUE even when marked sensitive, but the private exponent still
    // stays out.
    EXPECT_THAT(stored({{CKA_SENSITIVE, true}, {CKA_CLASS, CKO_DATA}}),
                ElementsAre(CKA_CLASS, CKA_VALUE, CKA_SENSITIVE));
}

TEST(QuarnPackedFile, WhatItCannotHoldIsRefused)
{
    const Template data{{CKA_CLASS, CKO_DATA}};
    for (const CK_ATTRIBUTE_TYPE type : {0x00001003UL, 0x04000003UL, 0x08000003UL, 0x40000003UL, 0x80004000UL})
        EXPECT_FALSE(CheckAttributeTypes(data.With({{type, "x"}}).ToList())) << std::hex << type;
    EXPECT_TRUE(CheckAttributeTypes(data.With({{CKA_COMPRESSED, true}, {0x80000FFF, "x"}}).ToList()));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, Pack(data.With({{0x08000003, "x"}})));

    // The packed file gets a computed hash, yet the given one must still be exactly 20 bytes long.
    for (const size_t size : {0, 19, 21})
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, Pack(data.With({{CKA_VK_OBJECT_HASH, Bytes(size)}})));
    // A two-byte length field would turn 65546 into 10.
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, Pack(data.With({{CKA_VALUE, Bytes(65536 + 10)}})));

    AttributeList many = data.ToList();
    // The record count is one byte: 255 attributes, the class included, still fit and one more
    // does not.
    for (CK_ATTRIBUTE_TYPE type = 0x80000100; many.size() < 255; ++type)
        many.SetAttribute(type, {});
    EXPECT_EQ(UnpackAttributes(PackAttributes(many, 0, 0x0600, 0, false)).size(), 255u);
    many.SetAttribute(CKA_LABEL, {});
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, PackAttributes(many, 0, 0x0600, 0, false));
}

TEST(QuarnPackedFile, ReadsRecordsInAnyOrderAndWithShortPadding)
{
    // The label stands before the class and occurs twice, the first time with two filler bytes
    // instead of 63; the later value wins.
    const AttributeList object = UnpackAttributes(
        Hex("00 060600 0000 03  0003 10 0001 61 FFFF  0000 00 0004 00000000  0003 10 0001 62  00000000"));
    EXPECT_EQ(object.GetAttribute(CKA_LABEL), Text("b"));
    EXPECT_EQ(object.GetAttributeLong(CKA_CLASS), CKO_DATA);
}

TEST(QuarnPackedFile, ADamagedOneIsRefusedWithItsReason)
{
    const Bytes file = Pack({{CKA_CLASS, CKO_DATA}});
    // The whole file has 20 bytes: header 7, class record 9, trailer 4. A position in a message is
    // where the failing read began, such as 10 for the two-byte length when only 11 bytes are
    // left. For 21, resize appends a byte, because the trailer must end the file exactly.
    const std::pair<size_t, const char*> cuts[] = {
        {6, "format #1. size = 6"},
        {8, "range #1. pos = 7, size = 8"},
        {9, "range #2. pos = 9, size = 9"},
        {11, "range #3. pos = 10, size = 11"},
        {15, "range #4. pos = 12, size = 15"},
        {19, "format #2. pos = 16, size = 19"},
        {21, "format #2. pos = 16, size = 21"},
    };
    for (const auto& cut : cuts) {
        const LogCapture log;
        Bytes damaged = file;
        damaged.resize(cut.first);
        EXPECT_FAILS(CKR_GENERAL_ERROR, UnpackAttributes(damaged));
        EXPECT_THAT(log.Text(), HasSubstr(cut.second));
    }
}

TEST(QuarnTemplates, LengthsTakeTheirShortestForm)
{
    const std::pair<size_t, std::string> cases[] = {
        {0, "00"}, {127, "7F"}, {128, "8180"}, {255, "81FF"}, {256, "820100"}, {65535, "82FFFF"},
    };
    for (const auto& [size, length] : cases) {
        const Bytes tlv = SerializeTlvObject({0x62, Bytes(size, 7)});
        EXPECT_EQ(tlv, Hex("62" + length + Times(size, 7)));
        // The first 62 is the value of a tag 84 object, so the search must step over whole objects
        // and not look for a matching byte.
        EXPECT_EQ(FindTlvValue(Concat({Hex("84 01 62"), tlv}), 0x62), Bytes(size, 7));
    }
    EXPECT_FAILS(CKR_GENERAL_ERROR, SerializeTlvObject({0x62, Bytes(65536)}));
}

TEST(QuarnTemplates, MalformedOnesAreRefused)
{
    for (const char* data : {"", "83", "84020010", "8381", "838200", "83033F00", "8380", "8383000001AA"}) {
        EXPECT_THROW(FindTlvValue(Hex(data), 0x83), std::runtime_error) << data;
        // This variant gives the same empty result for malformed data as for an absent tag.
        EXPECT_EQ(FindTlvValueOrEmpty(Hex(data), 0x83), Bytes()) << data;
    }
    EXPECT_FAILS(CKR_GENERAL_ERROR, ParseFcp(Hex("800101 83020600 8600")));
    EXPECT_FAILS(CKR_GENERAL_ERROR, ParseObjectHeader(Hex("80020010 8504C0010000")));
    EXPECT_EQ(ParseObjectHeader(Hex("80020100 8504050C2000")).size, 256);
    // Six two-byte conditions need 12 bytes here; 8 is the size of the elementary file form.
    EXPECT_FAILS(CKR_GENERAL_ERROR, ObjectAccess::FromDedicatedFileBytes(Bytes(8)));
}

TEST(QuarnTemplates, EachKindOfFileOrdersItsConditions)
{
    // Each condition equals its own index, so the bytes show the order directly: 0003 at the front
    // of a dedicated file is condition 3.
    const ObjectAccess access(0, 1, 2, 3, 4, 5, 6);
    EXPECT_EQ(access.ToElementaryFileBytes(), Hex("0002 0003 0000 0001"));
    EXPECT_EQ(access.ToDedicatedFileBytes(), Hex("0003 0002 0001 0005 0000 0004"));
    EXPECT_EQ(access.ToKeyFileBytes(), Hex("0004 0001 0000 0002 0003 0005 0006"));
    EXPECT_EQ(ObjectAccess::FromDedicatedFileBytes(Hex("0003 0002 0001 0005 0000 0004")).GetCondition(5), 5);
}

TEST(QuarnTemplates, OnlyACertificatesNameHasALeadingZero)
{
    EXPECT_EQ(BuildContainerFileName(0x05, false, true, true), Text("kxc05"));
    EXPECT_EQ(BuildContainerFileName(0x01, false, true, false), Text("kxs1"));
    EXPECT_EQ(BuildContainerFileName(0x2A, true, false, false), Text("kss2a"));
    // Either the second or the third argument must be set to choose between kss and kx names; with
    // neither there is no name.
    EXPECT_FAILS(CKR_FUNCTION_FAILED, BuildContainerFileName(1, false, false, false));
}

} // namespace
} // namespace vk::test
