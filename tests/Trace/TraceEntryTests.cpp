/*
 * Pins down the exact text that each traced argument gives, and which values stay hidden. A Format
 * function wraps an argument in a TraceEntry, and Text then turns it into words for the result of
 * the call, since that result decides whether output buffers may be read. Most tests pass pairs of
 * entry and expected text to ExpectTexts. Odd spacing and missing separators in the expected
 * strings are part of the format and are compared character by character. The last test counts the
 * names in the lookup tables.
 */
#include "Trace/TraceEntry.h"

#include "Tools/Bytes.h"
#include "Trace/Names.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace vk::test {
namespace {

using namespace trace;

// Each entry is turned into text with the given result, which also appears in the failure message,
// because some tests run the same cases after several results.
void ExpectTexts(std::initializer_list<std::pair<TraceEntry, std::string>> cases, CK_RV result = CKR_OK)
{
    for (const auto& [entry, text] : cases)
        EXPECT_EQ(entry.Text(result), text) << "after " << result;
}

// The attribute points at the caller's bytes and does not copy them, so they must outlive it. The
// cast is there only because the structure has no const pointer.
CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, ByteView value)
{
    return {type, const_cast<uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())};
}

std::string Padded(std::string text, size_t width)
{
    text.resize(width, ' ');
    return text;
}

// Fills a fixed-width field as PKCS #11 has it: padded with blanks and without a terminating null.
// Longer text is cut to the width, so the copy cannot run past the field.
void Fill(MutableByteView field, const std::string& text)
{
    std::ranges::copy(Padded(text, field.size()), field.begin());
}

TEST(TraceEntry, SingleValues)
{
    // Any nonzero value counts as true, hence the 2. The fixed text stops at the given length of
    // 3, leaving out the "B", and keeps its trailing blanks. A control code without a name, such
    // as 30, shows its number alone.
    ExpectTexts({
        {FormatULong("flags", CK_UNAVAILABLE_INFORMATION), "flags = 0xffffffff"},
        {FormatByte("dataId", 10), "dataId = 0x0a"},
        {FormatBool("hardware", 2), "hardware = true"},
        {FormatBool("hardware", 0), "hardware = false"},
        {FormatPointer("p", reinterpret_cast<void*>(0xAB)), "p = 00000000000000AB"},
        {FormatFixedText("pLabel", "41 20 20 42"_hex.data(), 3), "pLabel = A  "},
        {FormatUserType(CKU_SO), "userType = admin"},
        {FormatUserType(CKU_CONTEXT_SPECIFIC), "userType = context specific"},
        {FormatControlCode(2), "operation = 0x00000002 (VK_CTRL_YOLM_STOP )"},
        {FormatControlCode(30), "operation = 0x0000001e"},
        {"", "<hidden>"},
    });
}

TEST(TraceEntry, NullPointers)
{
    const CK_ULONG one = 1;
    // A null pointer gives "<empty>", but not in one uniform way: an array without its count loses
    // its name, slot information starts with a blank, and a null mechanism, mechanism information
    // or initialization argument gives no text at all.
    ExpectTexts({
        {FormatPointer("Notify", CK_NOTIFY{}), "Notify = <empty>"},
        {FormatFixedText("pLabel", nullptr, 32), "pLabel = <empty>"},
        {FormatFunctionList(nullptr), "ppFunctionList = <empty>"},
        {FormatULongPtr("pulCount", nullptr), "pulCount = <empty>"},
        {FormatCapacity("length", nullptr), "length = <empty>"},
        {FormatULongArray("pSlotList", nullptr, &one), "pSlotList = <empty>"},
        {FormatULongArray("pSlotList", &one, nullptr), "<empty>"},
        {FormatMechanismList(nullptr, &one), "pMechanismList = <empty>"},
        {FormatMechanismList(&one, nullptr), "pMechanismList = <empty>"},
        {FormatTemplate("pTemplate", nullptr, 3), "pTemplate = <empty>"},
        {FormatSlotInfo(nullptr), " pInfo = <empty>"},
        {FormatTokenInfo(nullptr), "pInfo = <empty>"},
        {FormatMechanismInfo(nullptr), ""},
        {FormatMechanism(nullptr), ""},
        {FormatInitArgs(nullptr), ""},
    });
}

TEST(TraceEntry, ListsAndMechanisms)
{
    const CK_ULONG values[] = {1, 0xC4321005};
    const CK_ULONG count = 2;
    CK_BYTE iv[] = {1, 0xFE};
    const CK_MECHANISM plain = {CKM_GOSTR3411_12_256};
    const CK_MECHANISM withIv = {CKM_VK_CERTIFICATE_VERIFY, iv, 2};
    // Array elements follow one another with no separator, so "0x000000010xc4321005" is two
    // numbers. Mechanism lists put " ; " between entries and add a name where the table has one. A
    // mechanism's parameter is shown byte by byte, or as "<empty>" if there is none.
    ExpectTexts({
        {FormatULongArray("phObject", values, &count), "phObject = 0x000000010xc4321005"},
        {FormatMechanismList(values, &count), "pMechanismList = 0x00000001 (CKM_RSA_PKCS) ; 0xc4321005 "},
        {FormatMechanismType("type", 0xC4321013), "type = 0xc4321013 (CKM_GOSTR3411_12_512) "},
        {FormatMechanism(&plain), "pMechanism = 0xc4321012 (CKM_TK26_GOSTR3410_WITH_GOSTR3411) ; <empty>"},
        {FormatMechanism(&withIv), "pMechanism = 0xc4900002; 0x01, 0xfe"},
    });
}

TEST(TraceEntry, OutputsOfAFailedCallAreNotRead)
{
    // Reading through this pointer would end the test.
    void* const untouched = reinterpret_cast<void*>(16);
    const auto* numbers = static_cast<CK_ULONG*>(untouched);
    const CK_ULONG needed = 20;

    // After CKR_BUFFER_TOO_SMALL the count holds the size needed, here 20, and not the number of
    // elements written, so it must not be used to walk the array. The second result stands for a
    // call that failed outright.
    for (const CK_RV result : {CKR_BUFFER_TOO_SMALL, CKR_SLOT_ID_INVALID}) {
        ExpectTexts(
            {
                {FormatULongArray("pSlotList", numbers, &needed), "pSlotList = <empty>"},
                {FormatMechanismList(numbers, &needed), "pMechanismList = <empty>"},
                {FormatInfo(static_cast<CK_INFO*>(untouched)), "pInfo = <empty>"},
                {FormatSlotInfo(static_cast<CK_SLOT_INFO*>(untouched)), " pInfo = <empty>"},
                {FormatTokenInfo(static_cast<CK_TOKEN_INFO*>(untouched)), "pInfo = <empty>"},
                {FormatSessionInfo(static_cast<CK_SESSION_INFO*>(untouched)), "pInfo = <empty>"},
                {FormatMechanismInfo(static_cast<CK_MECHANISM_INFO*>(untouched)), " pInfo = <empty>"},
                // One number lies within the caller's bounds whatever the result, and shows what it holds.
                {FormatULongPtr("pulCount", &needed), "pulCount = 0x00000014"},
                {FormatCapacity("length", &needed), "length = 0x00000014"},
            },
            result);
    }
}

TEST(TraceEntry, QueriedTemplateShowsOnlyWhatWasAnswered)
{
    CK_ATTRIBUTE attributes[] = {Attribute(CKA_LABEL, AsBytes("stale")), Attribute(CKA_ID, "01 02"_hex)};
    // The entry is built once, while the attributes change further down. The later texts must show
    // that change, so the template has to be read when Text is called, not here.
    const TraceEntry entry = FormatOutputTemplate("t", attributes, 2);
    EXPECT_THAT(entry.Text(CKR_OK), testing::HasSubstr("stale"));
    EXPECT_EQ(entry.Text(CKR_OBJECT_HANDLE_INVALID), "t = <empty>");
    // This result can mean that some attributes were answered. With no length marked as
    // unavailable there is no sign of that, so the old contents must not be shown as an answer.
    EXPECT_EQ(entry.Text(CKR_ATTRIBUTE_TYPE_INVALID), "t = <empty>") << "no attribute was reached";

    // The mark for an attribute that could not be answered. Now the three partial results show the
    // first attribute and leave the second one "<empty>".
    attributes[1].ulValueLen = CK_UNAVAILABLE_INFORMATION;
    for (const CK_RV result : {CKR_BUFFER_TOO_SMALL, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID})
        EXPECT_EQ(entry.Text(result), "t =  2 total: 0x00000003 (CKA_LABEL): stale;<empty>");
}

TEST(TraceEntry, Attributes)
{
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_ULONG bits = 2048;
    // The form depends on type and length. Four bytes are read as a little-endian number, so the
    // label "ABCD" shows as 0x44434241, while eight characters show as text and three bytes as a
    // list with a total. Only some one-byte attributes become true or false: CKA_PRIVATE stays
    // 0x01. A null value or a length of 0x80000000 gives "<empty>", and the latter must not be
    // read, as only one number lies behind it.
    const std::pair<CK_ATTRIBUTE, std::string> cases[] = {
        {{CKA_CLASS, &privateKey, sizeof privateKey}, "0x00000000 (CKA_CLASS): 0x00000003 (CKO_PRIVATE_KEY) "},
        {Attribute(CKA_CLASS, "06 00 00 00"_hex), "0x00000000 (CKA_CLASS): 0x00000006 (CKO_KG_PARAMETERS) "},
        {Attribute(CKA_CLASS, "09 00 00 00"_hex), "0x00000000 (CKA_CLASS): 0x00000009 "},
        {{CKA_MODULUS_BITS, &bits, sizeof bits}, "0x00000121 (CKA_MODULUS_BITS): 0x00000800 "},
        {{CKA_VALUE_LEN, &bits, sizeof bits}, "0x00000161 (CKA_VALUE_LEN): <hidden>"},
        {Attribute(CKA_TOKEN, "01"_hex), "0x00000001 (CKA_TOKEN): true "},
        {Attribute(CKA_SENSITIVE, "00"_hex), "0x00000103 (CKA_SENSITIVE): false "},
        {Attribute(CKA_PRIVATE, "01"_hex), "0x00000002 (CKA_PRIVATE): 0x01 "},
        {Attribute(CKA_LABEL, AsBytes("8 chars!")), "0x00000003 (CKA_LABEL): 8 chars!"},
        {Attribute(CKA_LABEL, AsBytes("ABCD")), "0x00000003 (CKA_LABEL): 0x44434241 "},
        {Attribute(CKA_ID, "01 02 03"_hex), "0x00000102 (CKA_ID): 0x01, 0x02, 0x03; total 3 bytes "},
        {Attribute(CKA_COMPRESSED, "01"_hex), "0x0000c000<hidden>"},
        {Attribute(CKA_VK_KEY_LOADED, "01"_hex), "0x80000001 (CKA_NETSCAPE_TRUST): <hidden>"},
        {{CKA_LABEL, nullptr, 5}, "<empty>"},
        {{CKA_LABEL, &bits, 0x80000000}, "<empty>"},
    };
    // The caller fills this template before the call, so it is shown even after a failure, unlike
    // one from FormatOutputTemplate.
    for (const auto& [attribute, text] : cases)
        EXPECT_EQ(FormatTemplate("t", &attribute, 1).Text(CKR_TEMPLATE_INCOMPLETE), "t =  1 total: " + text);
}

TEST(TraceEntry, KeyMaterialIsNeverAmongThePrintableAttributes)
{
    // Takes an attribute as printed unless its text ends in "<hidden>". The two-byte value is
    // neither null nor oversized, so "<empty>" cannot be mistaken for a printed value.
    const auto isPrinted = [](CK_ATTRIBUTE_TYPE type) {
        const CK_ATTRIBUTE attribute = Attribute(type, "01 02"_hex);
        return !FormatTemplate("t", &attribute, 1).Text(CKR_OK).ends_with("<hidden>");
    };
    for (const CK_ATTRIBUTE_TYPE type :
         {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        EXPECT_FALSE(isPrinted(type)) << AttributeName(type);

    int printed = 0;
    // Tries 1537 types from the start of each of four ranges, 6148 in all, whether or not they
    // have a name.
    for (const CK_ULONG family : {0UL, 0x40000000UL, 0x80000000UL, 0xCE536000UL}) {
        for (CK_ULONG offset = 0; offset <= 0x600; ++offset)
            printed += isPrinted(family + offset);
    }
    // Making one more attribute in these ranges printable changes this number, so the list cannot
    // grow unnoticed. Before raising it, make sure that the new attribute holds no key material.
    EXPECT_EQ(printed, 87);
}

TEST(TraceEntry, Records)
{
    // Zeroed first, so that the members not set below print as zeros.
    CK_C_INITIALIZE_ARGS args = {};
    args.LockMutex = reinterpret_cast<CK_LOCKMUTEX>(0xA0);
    args.flags = CKF_OS_LOCKING_OK;

    CK_INFO info = {{2, 30}, {}, 1, {}, {2, 1}};
    Fill(info.manufacturerID, "Maker");
    Fill(info.libraryDescription, "Module");

    CK_SLOT_INFO slot = {{}, {}, 7, {1, 2}, {3, 4}};
    // Slot information drops the padding, so this gives "Reader 0" and the blank manufacturer
    // gives nothing. General information keeps it, which is why its expected text uses Padded.
    Fill(slot.slotDescription, "Reader 0");
    Fill(slot.manufacturerID, "");

    // The three sessions cover a state shown by name, one shown only as a number, and one that
    // leaves the field blank. Flags show the known names and then the whole value: 2 | 4 gives
    // both names and 0x00000006.
    const CK_SESSION_INFO user = {1, CKS_RO_USER_FUNCTIONS, CKF_SERIAL_SESSION, 0};
    const CK_SESSION_INFO officer = {2, CKS_RW_SO_FUNCTIONS, CKF_SERIAL_SESSION | CKF_RW_SESSION, 9};
    const CK_SESSION_INFO odd = {0, 5, 0, 0};
    const CK_MECHANISM_INFO mechanism = {512, 2048, CKF_SIGN};

    ExpectTexts({
        {FormatInitArgs(&args),
         "pInitArgs = Create: 0000000000000000; Destroy: 0000000000000000; Lock: "
         "00000000000000A0; Unlock: 0000000000000000; Flags: 0x00000002; Reserved: 0000000000000000"},
        {FormatInfo(&info), "pInfo = Cryptoki version: 2::30; Manufacturer: " + Padded("Maker", 32) +
                                "; Flags: 0x00000001 Library Description: " + Padded("Module", 32) +
                                "; Library version: 2::1"},
        {FormatSlotInfo(&slot), " pInfo = Slot description: Reader 0; Manufacturer ID: ; Flags: 0x00000007; "
                                "Hardware Version: 1::2; Firmware Version: 3::4"},
        {FormatSessionInfo(&user), "pInfo = slotID: 0x00000001 state: CKS_RO_USER_FUNCTIONS; flags:  "
                                   "CKF_SERIAL_SESSION; 0x00000004; ulDeviceError0x00000000"},
        {FormatSessionInfo(&officer), "pInfo = slotID: 0x00000002 state: 0x00000004; flags: CKF_RW_SESSION;  "
                                      "CKF_SERIAL_SESSION; 0x00000006; ulDeviceError0x00000009"},
        {FormatSessionInfo(&odd), "pInfo = slotID: 0x00000000 state: ; flags: 0x00000000; ulDeviceError0x00000000"},
        {FormatMechanismInfo(&mechanism),
         " pInfo = MinKeySize = 0x00000200; MaxKeySize = 0x00000800; Flags: 0x00000800"},
    });
}

TEST(TraceEntry, TokenInfo)
{
    // The numbers 1 to 11 are all different, so two members printed in each other's place would
    // show.
    CK_TOKEN_INFO token = {{}, {}, {}, {}, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, {1, 2}, {3, 4}};
    // The length 13 is given because the text would otherwise end at the null inside it. The label
    // must stop at that null and lose the blank before it, giving "My card".
    Fill(token.label, std::string("My card \0rest", 13));
    Fill(token.manufacturerID, "Maker");
    Fill(token.model, "Model");
    Fill(token.serialNumber, "1");
    Fill(token.utcTime, "2024");

    // The serial number is printed as bytes and not as text: 0x31 for "1", then the 15 blanks that
    // pad the field to 16.
    std::string serialNumber = "0x31";
    for (int i = 1; i < 16; ++i)
        serialNumber += ", 0x20";
    EXPECT_EQ(FormatTokenInfo(&token).Text(CKR_OK),
              "pInfo = Label: My card; Manufacturer: " + Padded("Maker", 32) + "; S/N: " + serialNumber +
                  "; Flags: 0x00000001; Max sessions: 0x00000002; Session count: 0x00000003; "
                  "Max R/W sessions: 0x00000004; R/W: sessions count: 0x00000005; Max PIN len: 0x00000006; "
                  "Min PIN len: 0x00000007; Total public memory: 0x00000008; Free public memory: 0x00000009; "
                  "Total private memory: 0x0000000a; Free private memory: 0x0000000b; Hardware Version: 1::2; "
                  "Firmware Version: 3::4; UTC time: " +
                  Padded("2024", 16));
}

// Two rows with one value would hide one of the names.
TEST(Names, EveryNameHasAValueOfItsOwn)
{
    // Counts the codes for which a lookup finds a name, trying every low half under seven high
    // halves. A value shared by two rows is met once and lowers the count. Names outside these
    // ranges are not counted, so a new family has to be added to the list.
    const auto count = [](const char* (*name)(CK_ULONG)) {
        int named = 0;
        for (const CK_ULONG family : {0x0000, 0x4000, 0x8000, 0xC432, 0xC490, 0xCE53, 0xD5A0}) {
            for (CK_ULONG low = 0; low <= 0xFFFF; ++low)
                named += name(family << 16 | low) != nullptr;
        }
        return named;
    };
    // These are the numbers of distinct named values, to be raised together with the tables.
    EXPECT_EQ(count(MechanismName), 296);
    EXPECT_EQ(count(ReturnValueName), 90);
    EXPECT_EQ(count(AttributeName), 137);
    EXPECT_EQ(count(ObjectClassName), 15);
    EXPECT_EQ(count(ControlCodeName), 22);
}

} // namespace
} // namespace vk::test
