/*
 * Exercises AttributeList from both ends: templates go in through List or ListOf, and results are
 * read back by type, as a sorted map or as records for a PKCS#11 call. The first tests cover
 * presence, width checks, log lines, containment and merging. The later ones cover byte formats:
 * nested templates flattened into one value, and numbers narrowed to four bytes for storage.
 * Refusals are checked by their CK_RV code, so changing which error is raised breaks tests here.
 */
#include "AttributeList.h"
#include "Support/Expect.h"
#include "Support/LogCapture.h"
#include "Support/Template.h"

namespace vk::test {
namespace {

using testing::ElementsAre;
using testing::Pair;

AttributeList List(const Template& attributes)
{
    return attributes.ToList();
}

std::map<CK_ATTRIBUTE_TYPE, Bytes> Entries(const AttributeList& list)
{
    // The map sorts by attribute type, so the ElementsAre lists must be in ascending numeric
    // order: CKA_LABEL (0x3), CKA_VALUE (0x11), CKA_ID (0x102).
    return {list.begin(), list.end()};
}

AttributeList ListOf(CK_ATTRIBUTE record)
{
    // The record is a copy that lives only during construction, but its pValue still points at the
    // caller's memory.
    return {&record, 1};
}

TEST(AttributeList, EmptyIsNotAbsent)
{
    AttributeList list = List({{CKA_LABEL, ""}, {CKA_VALUE, "v"}});
    // A null pointer stores an empty value here whatever the length, whereas the constructor
    // refuses a null value of non-zero length.
    list.SetAttributeBytes(CKA_ID, nullptr, 5);
    // CKA_LABEL is present though empty, so "late" must not be stored.
    list.SetAttributeIfAbsent(CKA_LABEL, Text("late"));
    EXPECT_THAT(Entries(list),
                ElementsAre(Pair(CKA_LABEL, Bytes()), Pair(CKA_VALUE, Text("v")), Pair(CKA_ID, Bytes())));

    // Only the label goes: CKA_VALUE has content and CKA_URL was never there. CKA_ID is empty too
    // but survives because it is not asked for.
    for (const CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_VALUE, CKA_URL})
        list.RemoveAttributeIfEmpty(type);
    EXPECT_THAT(Entries(list), ElementsAre(Pair(CKA_VALUE, Text("v")), Pair(CKA_ID, Bytes())));
    // With false as second argument an absent attribute reads as empty bytes, so this form cannot
    // tell absent from empty.
    EXPECT_EQ(list.GetAttribute(CKA_LABEL, false), Bytes());
    EXPECT_FAILS(CKR_ATTRIBUTE_TYPE_INVALID, list.GetAttribute(CKA_LABEL));
}

TEST(AttributeList, UnusableTemplatesAreRefused)
{
    CK_BYTE byte = 0;
    EXPECT_FAILS(CKR_GENERAL_ERROR, AttributeList(nullptr, 0));
    // A repeated type is refused even when both values agree.
    EXPECT_FAILS(CKR_GENERAL_ERROR, List({{CKA_TOKEN, true}, {CKA_TOKEN, true}}));
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, ListOf({CKA_ID, nullptr, 1}));
    // This length is the largest CK_ULONG, so it has to be refused before anything is read from
    // the one-byte buffer.
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, ListOf({CKA_ID, &byte, CK_UNAVAILABLE_INFORMATION}));
    // The value of a template attribute is an array of CK_ATTRIBUTE, and one byte cannot hold a
    // whole record.
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, ListOf({CKA_WRAP_TEMPLATE, &byte, 1}));
}

TEST(AttributeList, TypedReadsInsistOnTheirWidth)
{
    const AttributeList list = List({{CKA_TOKEN, Hex("02")}, {CKA_SIGN, Hex("01 00")}, {CKA_CLASS, CKO_SECRET_KEY}});
    // The byte 02 has the right width but reads as false, and the default of true is not used
    // because the attribute is present.
    EXPECT_FALSE(list.GetAttributeBoolOrDefault(CKA_TOKEN, true));
    EXPECT_TRUE(list.GetAttributeBoolOrDefault(CKA_PRIVATE, true));
    EXPECT_TRUE(list.HasAttributeBool(CKA_TOKEN, false));
    // Absent is not the same as false, nor as zero two lines below.
    EXPECT_FALSE(list.HasAttributeBool(CKA_PRIVATE, false));
    EXPECT_TRUE(list.HasAttributeLong(CKA_CLASS, CKO_SECRET_KEY));
    EXPECT_FALSE(list.HasAttributeLong(CKA_KEY_TYPE, 0));

    const LogCapture log;
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, list.GetAttributeBoolOrDefault(CKA_SIGN, false));
    // A wrong width raises an error instead of answering "not equal", even though the first stored
    // byte is 1.
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, list.HasAttributeLong(CKA_SIGN, 1));
    EXPECT_FAILS(CKR_ATTRIBUTE_TYPE_INVALID, list.GetAttributeBool(CKA_PRIVATE));
    EXPECT_FAILS(CKR_ATTRIBUTE_TYPE_INVALID, list.GetAttributeLong(CKA_KEY_TYPE));
    EXPECT_TRUE(log.Contains(": HasAttributeLong with type 0x108\n"));
    EXPECT_TRUE(log.Contains(": GetAttributeLong with type 0x100\n"));
}

TEST(AttributeList, FailuresAreLoggedInTheirOwnWords)
{
    const AttributeList list = List({{CKA_SIGN, Hex("01 00")}});
    const std::string longWidth = std::to_string(sizeof(CK_ULONG));
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] {
             ListOf({CKA_ID, nullptr, 1});
         },
         "NULL value with non zero length"},
        {[] {
             List({{CKA_TOKEN, true}, {CKA_TOKEN, true}});
         },
         "Cannot add attribute to map: 0x1"},
        {[&] { list.GetAttribute(CKA_ID); }, "Attribute not found: 0x102"},
        {[&] { list.GetAttributeBool(CKA_PRIVATE); }, "Bool attribute not found: 0x2"},
        {[&] { list.GetAttributeLong(CKA_KEY_TYPE); }, "Long attribute not found: 0x100"},
        {[&] { list.HasAttributeBool(CKA_SIGN, true); }, "Bool value size 2 not equal desired value size 1"},
        {[&] { list.GetAttributeLong(CKA_SIGN); }, "Long value size 2 not equal desired value size " + longWidth},
    };
    // Each case gets a new LogCapture, so the first captured line belongs to that failure and not
    // to an earlier one.
    for (const auto& [failure, line] : cases) {
        const LogCapture log;
        RvOf(failure);
        const std::vector<std::string> lines = log.Lines();
        ASSERT_FALSE(lines.empty()) << line;
        // Cuts the prefix up to the first ": " and compares all the rest, so later colons, as in
        // "Attribute not found: 0x102", stay in.
        EXPECT_EQ(lines.front().substr(lines.front().find(": ") + 2), line);
    }
}

TEST(AttributeList, ContainsOnlyWhatIsEqualInFull)
{
    const AttributeList list = List({{CKA_LABEL, "key"}, {CKA_TOKEN, true}});
    EXPECT_TRUE(list.Contains({}));
    EXPECT_TRUE(list.Contains(List({{CKA_LABEL, "key"}})));
    EXPECT_FALSE(list.Contains(List({{CKA_LABEL, "ke"}})));
    EXPECT_FALSE(list.Contains(List({{CKA_LABEL, "key"}, {CKA_TOKEN, false}})));
    // An empty value still has to be present in the list to count as contained.
    EXPECT_FALSE(list.Contains(List({{CKA_ID, ""}})));
}

TEST(AttributeList, MergedValuesWinAndRecordsComeInOrder)
{
    AttributeList list = List({{CKA_VK_OBJECT_HASH, "h"}, {CKA_LABEL, "old"}});
    // "A" replaces "old", and the records then come out by type, with the hash last although it
    // was added first.
    list.Merge(List({{CKA_ID, ""}, {CKA_LABEL, "A"}}));

    const std::vector<CK_ATTRIBUTE> records = list.ToTemplate();
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(std::string_view(static_cast<const char*>(records[0].pValue), records[0].ulValueLen), "A");
    EXPECT_TRUE(records[1].type == CKA_ID && !records[1].pValue && records[1].ulValueLen == 0);
    EXPECT_TRUE(records[2].type == CKA_VK_OBJECT_HASH);
}

TEST(NestedTemplate, IsTheSameBytesOnEveryPlatform)
{
    const AttributeList key = List({{CKA_WRAP_TEMPLATE, Template{{CKA_LABEL, "ab"}, {CKA_CLASS, CKO_SECRET_KEY}}}});
    // After the leading 54504C01 each entry is type, length and value, with numbers as four
    // little-endian bytes. CKA_CLASS (0) comes before CKA_LABEL (3) although the label was given
    // first, and its value takes four bytes even where CK_ULONG has eight.
    EXPECT_EQ(key.GetAttribute(CKA_WRAP_TEMPLATE), Hex("54504C01  00000000 04000000 04000000  03000000 02000000 6162"));
}

TEST(NestedTemplate, OutlivesTheCallersMemory)
{
    const AttributeList key =
        List({{CKA_UNWRAP_TEMPLATE,
               Template{{CKA_KEY_TYPE, CKK_AES}, {CKA_WRAP_TEMPLATE, Template{{CKA_SENSITIVE, true}}}}}});

    // The Template temporaries are gone by now, so these reads work only if the constructor copied
    // both nesting levels.
    const AttributeList outer = key.GetTemplateAttribute(CKA_UNWRAP_TEMPLATE).value();
    EXPECT_EQ(outer.GetAttributeLong(CKA_KEY_TYPE), CKK_AES);
    EXPECT_THAT(Entries(outer.GetTemplateAttribute(CKA_WRAP_TEMPLATE).value()),
                ElementsAre(Pair(CKA_SENSITIVE, Hex("01"))));
    // An absent template gives an empty list, not nullopt; nullopt is kept for bytes that cannot
    // be read.
    EXPECT_TRUE(key.GetTemplateAttribute(CKA_WRAP_TEMPLATE).value().empty());
}

TEST(NestedTemplate, ThatContainsItselfIsRefused)
{
    // The record's value is the record itself, so following the nesting would never end.
    CK_ATTRIBUTE loop{CKA_WRAP_TEMPLATE, &loop, sizeof loop};
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, ListOf(loop));
}

TEST(NestedTemplate, ForeignBytesFromACardAreNoTemplate)
{
    // The first lacks the leading 54504C01, the second announces two value bytes but has one, and
    // the third stops inside the type. Storing them succeeds; only reading them as a template
    // fails.
    for (const char* stored : {"03010000 EFBEADDE00000000 01000000", "54504C01 03000000 02000000 61", "54504C01 03"}) {
        AttributeList key;
        key.SetAttribute(CKA_WRAP_TEMPLATE, Hex(stored));
        EXPECT_FALSE(key.GetTemplateAttribute(CKA_WRAP_TEMPLATE).has_value()) << stored;
    }
}

TEST(StoredAttributes, NumbersTakeFourBytesOnEveryPlatform)
{
    // "8 bytes!" is as long as an eight-byte CK_ULONG, so conversion must go by attribute type and
    // not by length. An empty number stays empty, and the mechanism list is narrowed element by
    // element: 0x1082 becomes 82100000.
    const AttributeList original = List({
        {CKA_CLASS, CKO_PRIVATE_KEY},
        {CKA_LABEL, "four"},
        {CKA_ID, "8 bytes!"},
        {CKA_MODULUS_BITS, ""},
        {CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION},
        {CKA_ALLOWED_MECHANISMS, Concat({LongToBytes(CKM_AES_CBC), LongToBytes(CKM_UEK_DERIVE)})},
    });

    AttributeList list = ULongAttributesToStorage(original);
    EXPECT_THAT(Entries(list), ElementsAre(Pair(CKA_CLASS, Hex("03000000")), Pair(CKA_LABEL, Text("four")),
                                           Pair(CKA_ID, Text("8 bytes!")), Pair(CKA_MODULUS_BITS, Bytes()),
                                           Pair(CKA_KEY_GEN_MECHANISM, Hex("FFFFFFFF")),
                                           Pair(CKA_ALLOWED_MECHANISMS, Hex("82100000 010090C4"))));

    ULongAttributesFromStorage(list);
    // FFFFFFFF has to widen back to CK_UNAVAILABLE_INFORMATION, all ones at full width, and not to
    // 0x00000000FFFFFFFF.
    EXPECT_EQ(Entries(list), Entries(original));
}

TEST(StoredAttributes, NothingIsCutToFit)
{
    // Where CK_ULONG has 32 bits the cast gives 0 and there is nothing too wide to test.
    const auto wide = static_cast<CK_ULONG>(uint64_t{1} << 32);
    if (wide == 0)
        GTEST_SKIP() << "every CK_ULONG fits here";
    // Cut to four bytes, these would pass as a length of 32 and as plain CKA_PRIVATE, so both must
    // fail instead.
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, ULongAttributesToStorage(List({{CKA_VALUE_LEN, wide + 32}})));
    EXPECT_FAILS(CKR_ATTRIBUTE_TYPE_INVALID, ULongAttributesToStorage(List({{wide + CKA_PRIVATE, false}})));
}

} // namespace
} // namespace vk::test
