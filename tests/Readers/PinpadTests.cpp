/*
 * Drives VascoReader against a simulated pinpad reader and compares the exact commands sent, the
 * return codes and the caller's buffers. The fixture plugs its own reader under the fixture card,
 * and each operation then runs through the sender connected to it. Answers come either from the
 * simulated reader's settable fields or from a hook that replays fixed ones. Operations that fill
 * a buffer share one signature, so the same helper and tables can exercise them.
 */
#include "Readers/ConnectedCard.h"
#include "Support/FencedBytes.h"
#include "Vasco/VascoReader.h"
#include "sim/PinpadReader.h"

namespace vk::test {
namespace {

using testing::IsEmpty;

class Pinpad : public ConnectedCard
{
public:
    using OutputOperation = CK_RV (VascoReader::*)(SCSender&, void*, CK_ULONG*) const;

    // The base class has already connected through another reader, so the card is inserted and
    // connected anew once this reader is plugged in.
    Pinpad()
    {
        service::Plug(kReader, reader);
        Connect(card);
    }

    CK_RV Show(const std::string& text)
    {
        const VascoDisplayText record{7, text.c_str(), static_cast<CK_ULONG>(text.size())};
        // The record's length is that of its text plus 5, the rule the bad records further down
        // break.
        const CK_ULONG length = record.ulTextLen + 5;
        return vasco.VascoYolmDisplay(*sender, &record, &length);
    }

    // Calls with a buffer of exactly `room` bytes, which becomes `output`.
    CK_RV Fetch(OutputOperation operation, CK_ULONG room)
    {
        // The 0xEE filling shows afterwards whether a failed call has written into the buffer.
        // outputLength goes in as the room and comes back as the size needed when that is too
        // small.
        output = Bytes(room, 0xEE);
        outputLength = room;
        return (vasco.*operation)(*sender, output.data(), &outputLength);
    }

    const std::shared_ptr<sim::PinpadReader> reader = std::make_shared<sim::PinpadReader>();
    VascoReader vasco;
    Bytes output;
    CK_ULONG outputLength = 0;
};

TEST_F(Pinpad, SendsTheReadersCommands)
{
    reader->SetHook(Answers({"9000"}));
    EXPECT_RV(CKR_OK, vasco.VerifyPin(*sender, 1));
    EXPECT_RV(CKR_OK, vasco.ChangePin(*sender, 0));
    EXPECT_EQ(vasco.InitPin(*sender, 0x0409, true), 0x9000U);
    vasco.InitPin(*sender, 0x0419, false);
    EXPECT_RV(CKR_OK, vasco.Personalize(*sender));
    Show("abc");
    // The fifth byte counts what follows it, 14 being 20 bytes. Languages are sent low byte first,
    // so 0x0409 becomes 0904, and the flag of InitPin becomes the 01 or 00 before 0202. In the
    // last command 07 is the record's first field, and "abc" travels as the Base64 text YWJj
    // (59574A6A) behind its length 4, written 0400.
    EXPECT_EQ(reader->Commands(), HexList({
                                      "F195F7C1 14 1E9280110A040201 1904 00000000 8010200001 01",
                                      "F195F7C2 19 1E9A801102040F06070203 1904 000102000000 8010100001 00",
                                      "F195F7C2 17 1E02000000000F06 01 0202 0904 0102000000 8010300000",
                                      "F195F7C2 17 1E02000000000F06 00 0202 1904 0102000000 8010300000",
                                      "F195F7E3 01 04",
                                      "F195F7E2 0B 00 02 07 1904 0400 59574A6A",
                                  }));
}

TEST_F(Pinpad, TellsItsOwnStatusWordsFromTheTokens)
{
    // The reader's own codes map to fixed results, while 63C2 from the token passes unchanged, so
    // that the tries left are not lost. 6D31 becomes 0x0031, the sender's usual form of an applet
    // error.
    const std::pair<const char*, CK_RV> results[] = {
        {"6920", CKR_FUNCTION_REJECTED},
        {"6921", CKR_FUNCTION_CANCELED},
        {"6400", CKR_FUNCTION_CANCELED},
        {"6401", CKR_FUNCTION_CANCELED},
        {"6923", CKR_FUNCTION_FAILED},
        {"6927", CKR_FUNCTION_FAILED},
        {"6928", CKR_FUNCTION_FAILED},
        {"6413", CKR_FUNCTION_FAILED},
        {"6402", CKR_PIN_INCORRECT},
        {"6403", CKR_PIN_LEN_RANGE},
        {"6B80", CKR_ARGUMENTS_BAD},
        {"63C2", 0x63C2},
        {"6D31", 0x0031},
    };
    for (const auto& [status, result] : results) {
        reader->SetHook(Answers({status}));
        EXPECT_RV(result, vasco.VerifyPin(*sender, 1)) << status;
    }
    // The hook of the last round, 6D31, still answers here; Personalize reports it as a general
    // error.
    EXPECT_RV(CKR_GENERAL_ERROR, vasco.Personalize(*sender));
}

TEST_F(Pinpad, FailedExchangeIsThrownOnlyByThePinOperations)
{
    reader->SetHook(sim::fault::TransmitFailure());
    // Here the error arrives as an exception, while the calls below return it as their result.
    EXPECT_FAILS(CKR_FUNCTION_FAILED, vasco.VerifyPin(*sender, 1));
    EXPECT_RV(CKR_FUNCTION_FAILED, vasco.Personalize(*sender));
    EXPECT_RV(CKR_FUNCTION_FAILED, Fetch(&VascoReader::Enroll, 64));
    EXPECT_RV(CKR_FUNCTION_FAILED, vasco.VascoYolmStart(*sender));
}

TEST_F(Pinpad, GivesItsRecords)
{
    // The numbers are little-endian: 01 02 is read as 0x0201. The two FF bytes are padding at
    // offsets 1 and 11 that must not show up in a field. The status word 90 00 follows the 12
    // bytes and is read in the same way, hence 0x0090.
    reader->properties = sim::FromHex("A1 FF 0102 0304 0506 0708 A2 FF");
    VascoReaderProperties p{};
    CK_ULONG length = sizeof p;
    ASSERT_RV(CKR_OK, vasco.GetProperties(*sender, &p, &length));
    EXPECT_THAT(
        (std::vector<CK_ULONG>{p.bField0, p.ulField2, p.ulField4, p.ulField6, p.ulField8, p.bField10, p.ulStatus}),
        testing::ElementsAre(0xA1, 0x0201, 0x0403, 0x0605, 0x0807, 0xA2, 0x0090));

    reader->enrolment = sim::Copy(Counting(64));
    EXPECT_RV(CKR_OK, Fetch(&VascoReader::Enroll, 64));
    EXPECT_EQ(output, Counting(64));
    EXPECT_RV(CKR_OK, Fetch(&VascoReader::VascoYolmGetAppletSN, 8));
    EXPECT_EQ(output, ToBytes(reader->appletSerial));
}

TEST_F(Pinpad, SizeQueriesAndShortBuffersDoNotReachTheReader)
{
    const std::pair<OutputOperation, CK_ULONG> operations[] = {
        {&VascoReader::GetProperties, sizeof(VascoReaderProperties)},
        {&VascoReader::Enroll, 64},
        {&VascoReader::VascoYolmGetAppletSN, 8},
    };
    // A null buffer asks for the size and succeeds. One byte too few fails but still reports the
    // size, and a null length is refused, all without a command.
    for (const auto& [operation, size] : operations) {
        CK_ULONG length = 0;
        EXPECT_RV(CKR_OK, (vasco.*operation)(*sender, nullptr, &length));
        EXPECT_EQ(length, size);
        EXPECT_RV(CKR_BUFFER_TOO_SMALL, Fetch(operation, size - 1));
        EXPECT_EQ(outputLength, size);
        EXPECT_RV(CKR_ARGUMENTS_BAD, (vasco.*operation)(*sender, output.data(), nullptr));
    }
    EXPECT_RV(CKR_ARGUMENTS_BAD, vasco.VascoYolmStop(*sender, output.data(), nullptr));
    EXPECT_THAT(reader->Commands(), IsEmpty());
}

TEST_F(Pinpad, DisplaySessionCarriesLongTextsAndResults)
{
    ASSERT_RV(CKR_OK, vasco.VascoYolmStart(*sender));
    // In Base64, 180, 181 and 369 bytes become 240, 244 and 492 characters, the last more than one
    // length byte can count. However the text is carried, the screen must show it in one piece.
    for (const size_t size : {180UL, 181UL, 369UL, VK_YOLM_MAX_TEXT_LEN}) {
        const std::string text(size, 'x');
        ASSERT_RV(CKR_OK, Show(text));
        EXPECT_EQ(reader->Screens().back().text, text);
    }
    reader->displayStatus = 0x6920;
    EXPECT_RV(CKR_FUNCTION_REJECTED, Show("Pay 100"));

    reader->sessionResult = sim::Copy(Counting(VK_YOLM_MAX_RESULT_LEN));
    EXPECT_RV(CKR_OK, Fetch(&VascoReader::VascoYolmStop, VK_YOLM_MAX_RESULT_LEN));
    EXPECT_EQ(output, Counting(VK_YOLM_MAX_RESULT_LEN));

    // A result that does not fit leaves the buffer untouched and reports the length needed.
    vasco.VascoYolmStart(*sender);
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, Fetch(&VascoReader::VascoYolmStop, 64));
    EXPECT_EQ(outputLength, VK_YOLM_MAX_RESULT_LEN);
    EXPECT_EQ(output, Bytes(64, 0xEE));
}

TEST_F(Pinpad, BadDisplayRecordIsNotSent)
{
    // The first length should be 3 + 5 = 8, and the next two agree with their records but lack a
    // text. In the last, ~0UL + 5 wraps around to 4, so a plain comparison of the sum would accept
    // it.
    const std::pair<VascoDisplayText, CK_ULONG> records[] = {
        {{0, "abc", 3}, 7}, {{0, "abc", 0}, 5}, {{0, nullptr, 3}, 8}, {{0, "abc", ~0UL}, 4}};
    for (const auto& [record, length] : records)
        EXPECT_RV(CKR_ARGUMENTS_BAD, vasco.VascoYolmDisplay(*sender, &record, &length));
    EXPECT_RV(CKR_ARGUMENTS_BAD, vasco.VascoYolmDisplay(*sender, nullptr, &outputLength));
    EXPECT_RV(CKR_DATA_LEN_RANGE, Show(std::string(VK_YOLM_MAX_TEXT_LEN + 1, 'x')));
    EXPECT_THAT(reader->Commands(), IsEmpty());
}

TEST_F(Pinpad, DisplayRecordIsNotReadPastTheLengthThatCameWithIt)
{
    // The smallest valid record takes 5 bytes and one character, so these lengths must be refused
    // before the text length is trusted.
    for (const CK_ULONG length : {0, 1, 5}) {
        const FencedBytes shortBuffer(Bytes(length, 'x'));
        EXPECT_RV(CKR_ARGUMENTS_BAD, vasco.VascoYolmDisplay(*sender, shortBuffer.data(), &length)) << length;
    }
    EXPECT_THAT(reader->Commands(), IsEmpty());
}

TEST_F(Pinpad, MalformedAnswersAreRefused)
{
    const auto zeros = [](size_t count) { return ToHex(Bytes(count)); };
    // A last piece is 00, a little-endian length, the data, the reader's status and the outer
    // 9000. 1700 claims 23 bytes where 24 follow, and 4100 claims 65 where 64 follow. Where the
    // length is right, the inner 6921 decides. The hook repeats its answer, so the three endless
    // cases show that reading stops for pieces that are empty, of unknown kind or too much for the
    // 100-byte buffer.
    const std::tuple<OutputOperation, std::string, CK_RV> cases[] = {
        {&VascoReader::GetProperties, "6E00", CKR_GENERAL_ERROR},
        {&VascoReader::Enroll, zeros(65) + "9000", CKR_GENERAL_ERROR},
        {&VascoReader::VascoYolmGetAppletSN, "00 1700" + zeros(24) + "9000 9000", CKR_GENERAL_ERROR},
        {&VascoReader::VascoYolmGetAppletSN, "00 1800" + zeros(25) + "9000 9000", CKR_GENERAL_ERROR},
        {&VascoReader::VascoYolmStop, "9000", CKR_GENERAL_ERROR},
        {&VascoReader::VascoYolmStop, "00 0000" + zeros(63) + "9000 9000", CKR_GENERAL_ERROR},
        {&VascoReader::VascoYolmStop, "00 4100" + zeros(64) + "9000 9000", CKR_GENERAL_ERROR},
        {&VascoReader::VascoYolmStop, "00 4000" + zeros(64) + "6921 9000", CKR_FUNCTION_CANCELED},
        // Answers without end.
        {&VascoReader::VascoYolmStop, "03 9000", CKR_GENERAL_ERROR},
        {&VascoReader::VascoYolmStop, "55" + zeros(200) + "9000", CKR_GENERAL_ERROR},
        {&VascoReader::VascoYolmStop, "03" + zeros(200) + "9000", CKR_BUFFER_TOO_SMALL},
    };
    for (const auto& [operation, answer, result] : cases) {
        reader->SetHook(Answers({answer}));
        EXPECT_RV(result, Fetch(operation, 100)) << answer;
        EXPECT_EQ(output, Bytes(100, 0xEE));
    }
}

TEST_F(Pinpad, PiecesOfAnUnknownKindAreDropped)
{
    // The pieces 01 and 55 are each followed by a request for the next one, 01 10. The piece 02 00
    // ends the exchange, and the call succeeds although its outer status is 6F00.
    reader->SetHook(Answers({"01 90 9000", "55 FFFF 9000", "02 00 6F00"}));
    EXPECT_RV(CKR_OK, vasco.VascoYolmStart(*sender));
    EXPECT_EQ(reader->Commands(), HexList({"F195F7E2 02 00 01", "F195F7E2 01 10", "F195F7E2 01 10"}));
}

} // namespace
} // namespace vk::test
