/*
 * Checks the plain command layer against scripted replies, without secure messaging. Tests queue
 * answers with Reply, call apdu, and compare the result or the error with what TakeCommands lists,
 * which also empties the list. When the queue is used up, the card keeps giving its afterScript
 * answer, so loops can be tested against a card that never finishes. Order matters: replies are
 * used up one per command sent, including the pieces of a chain.
 */
#include "Applets/Quarn/ScriptedSender.h"
#include "Support/LogCapture.h"

namespace vk::test {
namespace {

using testing::ElementsAre;
using QuarnCommands = ScriptedCardTest;
using FileType = QuarnAPDU::FileType;
using KeyAlgorithm = QuarnAPDU::KeyAlgorithm;

TEST_F(QuarnCommands, ShortCommandsHaveTheCardsBytes)
{
    apdu.SelectMF();
    apdu.SelectFileWithPath(Hex("3F00 0020"));
    apdu.DeleteFile(FileType::Dedicated);
    apdu.DeleteFile(FileType::Key);
    // The PIN lies in an object 81 within an object 62. The outer length is written in long form
    // as 8106, so four digits make nine bytes.
    apdu.ChangePin(Text("1234"));
    apdu.ResetRetryCounter();
    apdu.ResetPinStatus(0x0023);
    apdu.SendTicket(Hex("B1B2"), Hex("010203"));
    apdu.GetCardData(0x0114);
    apdu.GetData(0x00B1);
    apdu.ReadPublicData(3);
    apdu.GenerateSMKeyPair(1);
    EXPECT_EQ(card->TakeCommands(),
              Listed({"80A4000000", "80A40800 04 3F000020 00", "00E40100", "00E40000",
                      "80240000 09 628106 8104 31323334", "802C000000", "80280000 04 00000023",
                      "00220300 05 B1B2010203", "80CB011400", "00CB00B100", "8048030000", "80460000"}));

    // The warning 6283 does not count as a failure here.
    card->Reply({"6283"});
    apdu.GenerateSMKeyPair(2);
    EXPECT_THAT(card->TakeCommands(), ElementsAre(testing::StartsWith("80460001CE9020FFFFFFFF00000001")));
    EXPECT_FAILS(CKR_GENERAL_ERROR, apdu.GenerateSMKeyPair(0));
}

TEST_F(QuarnCommands, StatusWordsBecomeReturnValues)
{
    // The rows stand at the edges of each range. The last digit of 63Cx is the number of tries
    // left, so 63C0 means locked and 63C1 to 63CF a wrong PIN, while 63D0 is outside. Of the 65xx
    // words only 6501 and 6502 are memory errors.
    const StatusMapping cases[] = {
        {0x9000, CKR_OK},
        {0x63C0, CKR_PIN_LOCKED},
        {0x63C1, CKR_PIN_INCORRECT},
        {0x63CF, CKR_PIN_INCORRECT},
        {0x63D0, CKR_DEVICE_ERROR},
        {0x6300, CKR_SIGNATURE_INVALID},
        {0x6500, CKR_DEVICE_ERROR},
        {0x6501, CKR_DEVICE_MEMORY},
        {0x6502, CKR_DEVICE_MEMORY},
        {0x6503, CKR_DEVICE_ERROR},
        {0x6982, CKR_USER_NOT_LOGGED_IN},
        {0x6983, CKR_PIN_LOCKED},
    };
    for (const StatusMapping& row : cases)
        EXPECT_FAILS(row.code, apdu.CheckStatusWord(row.status)) << std::hex << row.status;

    // Some commands give a status word a meaning of their own: 6982 is CKR_USER_NOT_LOGGED_IN in
    // the table above, but not for ResetRetryCounter.
    card->Reply({"6A80", "6982"});
    EXPECT_FAILS(CKR_PIN_INVALID, apdu.ChangePin(Text("1234")));
    EXPECT_FAILS(CKR_VK_SECURITY_STATUS_NOT_SATISFIED, apdu.ResetRetryCounter());
}

TEST_F(QuarnCommands, TheAppletIsSelectedOnlyWhenItsFileIsNotFound)
{
    // The first probe for the file succeeds, so nothing is selected and the result is false. Only
    // the 6A82 to the second probe brings the selection by name.
    EXPECT_FALSE(apdu.EnsureSelected());
    card->Reply({"6A82"});
    EXPECT_TRUE(apdu.EnsureSelected());
    EXPECT_EQ(card->TakeCommands(),
              Listed({"80A40800 04 3F000001 00", "80A40800 04 3F000001 00", "00A40400 0A F71BA4923E515541524E"}));

    // The sender rewrites 6Dxx and 6Exx only when SW2 is not 00, so these arrive as the card sent them.
    for (const char* status : {"6A81", "6A82", "6D00", "6E00"}) {
        // Select goes on after the first 6E00, so the second answer decides which error is
        // reported.
        card->Reply({"6E00", status});
        EXPECT_FAILS(CKR_TOKEN_NOT_RECOGNIZED, apdu.Select()) << status;
    }
    // 0005 is 6D05 as the sender hands it on: an error of the applet, not a missing one.
    for (const char* status : {"6F00", "0005"}) {
        card->Reply({"6E00", status});
        EXPECT_FAILS(CKR_FUNCTION_FAILED, apdu.Select()) << status;
    }
}

TEST_F(QuarnCommands, LongDataIsChainedAndStopsAtARefusal)
{
    // One command carries at most 220 bytes (DC). With 221 bytes the first piece has the chaining
    // class 10 and the last, of one byte, the command's own class.
    apdu.ChangeReferenceData(Bytes(220, 0xAA));
    apdu.ChangeReferenceData(Bytes(221, 0xAA));
    apdu.PerformSecurityOperation(0x00, 0x91, Hex("BB"));
    // Data that comes with the answer to an earlier piece is dropped; only the last answer counts.
    card->Reply({"11 9000", "22 9000"});
    EXPECT_EQ(apdu.PerformSecurityOperation(0x80, 0x0A, Bytes(222, 0xAA)), Hex("22"));
    // 500 bytes would take three pieces, but the refusal of the first stops the chain, so the list
    // below has just one.
    card->Reply({"6501"});
    EXPECT_FAILS(CKR_DEVICE_MEMORY, apdu.ChangeReferenceData(Bytes(500, 0xAA)));

    const std::string full = "DC" + Times(220, 0xAA);
    EXPECT_EQ(card->TakeCommands(), Listed({"80240000" + full, "10240000" + full, "80240000 01 AA", "002A0091 01 BB",
                                            "102A800A" + full, "002A800A 02 AAAA 00", "10240000" + full}));
}

TEST_F(QuarnCommands, FilesTravelInPieces)
{
    // The total size goes first, 01C2 for 450, then pieces of 200, 200 and 50 bytes at the offsets
    // 0, C8 and 0190. An empty file still announces its size, and 32768 bytes are refused before
    // any command.
    apdu.WriteFile(Bytes(450, 0xAA));
    apdu.WriteFile({});
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, apdu.WriteFile(Bytes(32768)));
    EXPECT_EQ(card->TakeCommands(),
              Listed({"80320001 04 01C20000", "00D60000 C8" + Times(200, 0xAA), "00D600C8 C8" + Times(200, 0xAA),
                      "00D60190 32" + Times(50, 0xAA), "80320001 04 00000000"}));

    // The next offset follows from the bytes received: 256 give 0100, and two more give 0102,
    // although 6100 and 6101 announced other amounts.
    card->Reply({Times(256, 1) + "6100", "0203 6101", "04 9000"});
    EXPECT_EQ(apdu.ReadFile(), Hex(Times(256, 1) + "020304"));
    EXPECT_EQ(card->TakeCommands(), Listed({"00B0000000", "00B0010000", "00B0010200"}));
}

TEST_F(QuarnCommands, AFileWithoutAnEndIsADeviceError)
{
    // The first answer never brings a byte and the second never stops bringing them. Reading has
    // to end in both cases.
    for (const std::string& answer : {std::string("6110"), Times(200, 1) + "6100"}) {
        card->afterScript = Hex(answer);
        EXPECT_FAILS(CKR_DEVICE_ERROR, apdu.ReadFile());
    }
}

TEST_F(QuarnCommands, RandomBytesAndChallengesMustHaveTheLengthAskedFor)
{
    Bytes random(300);
    // 300 bytes are asked for as 128, 128 and 44, which is 2C.
    card->Reply({Times(128, 1) + "9000", Times(128, 2) + "9000", Times(44, 3) + "9000"});
    apdu.GetRandom(random);
    EXPECT_EQ(random, Hex(Times(128, 1) + Times(128, 2) + Times(44, 3)));
    EXPECT_EQ(card->TakeCommands(), Listed({"0084000080", "0084000080", "008400002C"}));

    random.resize(8);
    // Nothing, one byte too few and one too many: a wrong length is refused even with 9000.
    for (const size_t size : {0, 7, 9}) {
        card->afterScript = Hex(Times(size, 1) + "9000");
        EXPECT_FAILS(CKR_DEVICE_ERROR, apdu.GetRandom(random)) << size;
        EXPECT_FAILS(CKR_DEVICE_ERROR, apdu.GetChallenge(8)) << size;
    }
}

TEST_F(QuarnCommands, ListingsAreChecked)
{
    // D102 holds the number of entries and each D202 one file identifier. The result is not in the
    // card's order: 0600 comes before 867F.
    card->Reply({"D1020000 9000", "D1020002 D204867F0102 D2020600 9000"});
    EXPECT_THAT(apdu.ListFiles(FileType::Elementary), testing::IsEmpty());
    EXPECT_THAT(apdu.ListFiles(FileType::Elementary), ElementsAre(0x0600, 0x867F));

    // These have no count, a cut one or one of the wrong size, then a missing entry, a wrong tag,
    // wrong entry lengths, and a count far above the entries present.
    for (const std::string listing : {"", "D10200", "D1030000", "D1020001", "D1020001 D3020600", "D1020001 D2010600",
                                      "D1020001 D2030600", "D102FFFF D2020600"}) {
        card->Reply({listing + "9000"});
        EXPECT_FAILS(CKR_DEVICE_ERROR, apdu.ListFiles(FileType::Elementary)) << listing;
    }
}

TEST_F(QuarnCommands, AGeneratedKeyComesOutOfItsTemplate)
{
    // The RSA parts are in the objects 81 and 82 of the template 7F49, the curve point in 86. In
    // the request, an empty exponent leaves out object 81.
    card->Reply({"7F49 07 8102C1C2 820103 9000", "7F49 05 8603040506 9000"});
    const auto rsa = apdu.GenerateKeyPair(KeyAlgorithm::Rsa2048, Hex("010001"));
    EXPECT_EQ(rsa.modulus, Hex("C1C2"));
    EXPECT_EQ(rsa.publicValue, Hex("03"));
    EXPECT_EQ(apdu.GenerateKeyPair(KeyAlgorithm::EllipticCurve, {}).publicValue, Hex("040506"));
    EXPECT_EQ(card->TakeCommands(), Listed({"00470000 0A AC08 800107 8103010001 00", "00470000 05 AC03 800111 00"}));

    for (const std::string answer : {"", "7F", "7F48 00"}) {
        card->Reply({answer + "9000"});
        EXPECT_FAILS(CKR_GENERAL_ERROR, apdu.GenerateKeyPair(KeyAlgorithm::Rsa1024, {})) << answer;
    }
}

TEST_F(QuarnCommands, SecretsStayOutOfTheDumps)
{
    const Bytes secret(4, 0xE7);
    // The card returns the same pattern, so random bytes in an answer are covered as well as
    // secrets in commands.
    card->afterScript = Hex("E7E7E7E7 9000");
    const LogCapture log;
    apdu.SendWithData(0x00, 0x20, secret);
    apdu.ChangePin(secret);
    apdu.ChangeReferenceData(secret);
    apdu.SendTicket({}, secret);
    apdu.CreateFile(FileType::Key, {kTagFcp, secret});
    apdu.PerformSecurityOperation(0x80, 0x0A, secret);
    Bytes random(4);
    apdu.GetRandom(random);
    EXPECT_THAT(log.Text(), Not(testing::ContainsRegex("E7 ?E7")));

    // File contents may be dumped. Finding the pattern now proves that the log was recording and
    // that the expression matches its format.
    apdu.ReadFile();
    EXPECT_THAT(log.Text(), testing::ContainsRegex("E7 ?E7"));
}

} // namespace
} // namespace vk::test
