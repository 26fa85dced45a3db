/*
 * Drives a pinpad and display reader by sending command bytes through an SCSender and turning the
 * status words that come back into CK_RV codes. Properties, personalisation and enrolment take one
 * exchange through Ask, while PIN commands use just the status word of Transmit. Display commands
 * go through SendYolmCommand, which sends the request in pieces and collects the answer until its
 * last piece; that payload ends in a status word of its own. Failures inside the helpers are
 * thrown as Error, and ResultOf turns them into return values. The reader object keeps no state
 * between calls.
 */
#include "Vasco/VascoReader.h"

#include "Tools/Base64.h"
#include "Tools/ByteReader.h"
#include "Tools/Functions.h"

#include <algorithm>

namespace vk {

namespace {

struct StatusRule
{
    StatusWord status;
    CK_RV result;
};

// Each status word stands here once, so the order is free. No rule may give CKR_GENERAL_ERROR:
// VascoStatusToCkrOrRaw takes that result to mean that the word isn't listed.
constexpr StatusRule kStatusRules[] = {
    {0x9000, CKR_OK},
    {0x6920, CKR_FUNCTION_REJECTED},
    {0x6921, CKR_FUNCTION_CANCELED},
    {0x6400, CKR_FUNCTION_CANCELED},
    {0x6401, CKR_FUNCTION_CANCELED},
    {0x6923, CKR_FUNCTION_FAILED},
    {0x6927, CKR_FUNCTION_FAILED},
    {0x6928, CKR_FUNCTION_FAILED},
    {0x6413, CKR_FUNCTION_FAILED},
    {0x6402, CKR_PIN_INCORRECT},
    {0x6403, CKR_PIN_LEN_RANGE},
    {0x6B80, CKR_ARGUMENTS_BAD},
};

constexpr ByteView kGetProperties = "F1 95 F7 E3 00"_hex;
constexpr ByteView kPersonalize = "F1 95 F7 E3 01 04"_hex;
constexpr ByteView kEnroll = "F1 95 F7 E3 01 05"_hex;

// A PIN command is the rules for the entry, then the token's command into which the reader puts the PIN.
constexpr ByteView kVerifyEntry = "F1 95 F7 C1 14 1E 92 80 11 0A 04 02 01 19 04 00 00 00 00"_hex;
// Incomplete as it stands: VerifyPin appends the user type as the last byte, and ChangePin does
// the same with its command.
constexpr ByteView kVerifyOnToken = "80 10 20 00 01"_hex;
constexpr ByteView kChangeEntry = "F1 95 F7 C2 19 1E 9A 80 11 02 04 0F 06 07 02 03 19 04 00 01 02 00 00 00"_hex;
constexpr ByteView kChangeOnToken = "80 10 10 00 01"_hex;
// The command for a new PIN is split in two because InitPin puts the confirmation flag and the
// language between the halves.
constexpr ByteView kInitEntryStart = "F1 95 F7 C2 17 1E 02 00 00 00 00 0F 06"_hex;
constexpr ByteView kInitEntryEnd = "01 02 00 00 00"_hex;
constexpr ByteView kInitOnToken = "80 10 30 00 00"_hex;

constexpr ByteView kDisplayChannel = "F1 95 F7 E2"_hex;
// Built like a piece in SendRequest: the channel, a count of 1, then a single byte where the chain
// value would stand, and no request data.
constexpr ByteView kAskForMore = "F1 95 F7 E2 01 10"_hex;
constexpr ByteView kYolmStart = "01"_hex;
constexpr ByteView kYolmDisplay = "02"_hex;
constexpr ByteView kYolmStop = "03"_hex;
constexpr ByteView kYolmGetAppletSN = "04"_hex;

// Marks the place of a piece within a request or an answer. SendYolmCommand tests for known values
// with chain <= kMiddle, so kMiddle must stay the greatest.
enum Chain : uint8_t
{
    kWhole = 0x00,
    kFirst = 0x01,
    kLast = 0x02,
    kMiddle = 0x03,
};

constexpr size_t kStatusSize = 2;
constexpr size_t kPropertiesSize = 12;
constexpr size_t kEnrolmentSize = 64;
constexpr size_t kSerialSize = 8;
constexpr size_t kSerialRecordSize = 24;
constexpr size_t kMinStopPayload = 68;
// With the chain byte the count is at most 250 and fits into its single byte; with the channel's
// four bytes and the count itself, the longest command has 255 bytes.
constexpr size_t kMaxPieceSize = 249;
constexpr size_t kMaxPayloadSize = 16000;
// Bounds the loop in SendYolmCommand, which the payload limit can't end when the pieces carry no
// data.
constexpr int kMaxRequestsForMore = 1024;
constexpr uint16_t kDisplayLanguage = 0x0419;
// What *pulDataLen counts beside the text: the mode and a 32-bit length.
constexpr CK_ULONG kDisplayOverhead = 5;

// The result stands between a 16-bit length and the status word, which leaves 16000 - 2 - 2 =
// 15996 bytes.
static_assert(VK_YOLM_MAX_RESULT_LEN == kMaxPayloadSize - sizeof(uint16_t) - kStatusSize);
// The longest text whose Base64 form fits into a request behind its six leading bytes.
static_assert(VK_YOLM_MAX_TEXT_LEN == (kMaxPayloadSize - 6) / 4 * 3);

// Catches Error alone; an exception of another type still leaves the operation.
template <class Function>
CK_RV ResultOf(Function function)
{
    try {
        return function();
    } catch (const Error& error) {
        return error.Code();
    }
}

// Keeps the low eight bits, so callers must pass values below 256.
std::array<uint8_t, 1> Byte(size_t value)
{
    return {static_cast<uint8_t>(value)};
}

StatusWord SendPinCommand(SCSender& sender, ByteView command)
{
    Bytes answer;
    return sender.Transmit(command, answer, false);
}

// The data and the status word.
Bytes Ask(SCSender& sender, ByteView command, size_t dataSize)
{
    Bytes answer;
    sender.Transmit(command, answer, false);
    // The size must match exactly: the 12 bytes of properties need an answer of 14. This also
    // assures FinalStatus of its two bytes, which is why the status returned by Transmit can be
    // left unused above.
    Require(answer.size() == dataSize + kStatusSize, CKR_GENERAL_ERROR);
    return answer;
}

// For an answer or a payload that ends in a status word.
CK_RV FinalStatus(ByteView bytes)
{
    // The word is big-endian: 90 00 reads as 0x9000 and gives CKR_OK. Taking the last two bytes of
    // anything shorter is undefined, so callers check the size first.
    return VascoStatusToCkr(ByteReader(bytes.last(kStatusSize), CKR_GENERAL_ERROR).ReadBigEndian16());
}

void LogBytes(const char* title, ByteView bytes)
{
    Log("%s: %s\n", title);
    for (const uint8_t byte : bytes)
        Log("%s: %x\n", byte);
    Log("%s: \n\n");
}

Bytes SendToChannel(SCSender& sender, ByteView command, const char* title, LogFormat failure)
{
    LogBytes(title, command);
    try {
        Bytes answer;
        sender.Transmit(command, answer, false);
        return answer;
    } catch (const Error& error) {
        Log(failure, error.Code());
        // Throws the same error on, so the log line doesn't change the code that the operation
        // returns.
        throw;
    }
}

// Returns the answer to the last piece.
Bytes SendRequest(SCSender& sender, ByteView request)
{
    Bytes answer;
    for (ByteView rest = request; !rest.empty();) {
        // Has to be worked out before rest is shortened, whereas the test for the last piece below
        // needs rest after it. A request of 600 bytes goes out as 249 (kFirst), 249 (kMiddle) and
        // 102 (kLast); one of 249 goes out as kWhole.
        const bool first = rest.size() == request.size();
        const ByteView piece = rest.first(std::min(rest.size(), kMaxPieceSize));
        rest = rest.subspan(piece.size());
        const Chain chain = rest.empty() ? (first ? kWhole : kLast) : (first ? kFirst : kMiddle);
        answer =
            SendToChannel(sender, Concat({kDisplayChannel, Byte(piece.size() + 1), Byte(chain), piece}),
                          "PravelGOST.RawCommand", "%s: PravelGOST.RawCommand for yolmDisplay failed with code %lu\n");
    }
    return answer;
}

// One exchange on the display channel; returns the payload of the answer.
Bytes SendYolmCommand(SCSender& sender, ByteView request)
{
    // Taken before the first piece and held until the payload is complete, because the request and
    // the follow-up commands form one exchange.
    const auto lock = sender.Lock();
    Bytes answer = SendRequest(sender, request);
    Bytes payload;
    for (int requests = 0;; ++requests) {
        // An answer needs its chain byte and two status bytes, so the subtraction below can't wrap
        // around.
        Require(answer.size() > kStatusSize, CKR_GENERAL_ERROR);
        ByteReader reader(answer, CKR_GENERAL_ERROR);
        const uint8_t chain = reader.ReadByte();
        // The chain byte and the trailing status word belong to the piece, not to the payload.
        // Pieces 01 AA BB 90 00 and 02 CC 90 00 join to AA BB CC. A chain value above 3 adds
        // nothing, and the loop asks again.
        if (chain <= kMiddle)
            Append(payload, reader.Read(reader.Remaining() - kStatusSize));
        Require(payload.size() <= kMaxPayloadSize, CKR_BUFFER_TOO_SMALL);
        if (chain == kWhole || chain == kLast)
            return payload;

        // Allows 1024 follow-up commands; the check fails before the next one would be sent.
        Require(requests < kMaxRequestsForMore, CKR_GENERAL_ERROR);
        answer = SendToChannel(sender, kAskForMore, "PravelGOST.RawCommand, chunk > 1",
                               "%s: PravelGOST.RawCommand for yolmDisplay chunk > failed with code %lu\n");
    }
}

CK_RV SendForStatus(SCSender& sender, ByteView request)
{
    const Bytes payload = SendYolmCommand(sender, request);
    // These commands return no data, so their payload is the status word alone.
    Require(payload.size() == kStatusSize, CKR_GENERAL_ERROR);
    return FinalStatus(payload);
}

Bytes MakeDisplayRequest(const void* pData, const CK_ULONG* pulDataLen)
{
    // The length tells of the text, not of the record, but one that leaves no room for a text is no record at all:
    // its buffer may well end before the record would.
    Require(pData && pulDataLen && *pulDataLen > kDisplayOverhead, CKR_ARGUMENTS_BAD);
    const auto record = ReadRecord<VascoDisplayText>(pData);
    // The check above, for more than 5, keeps this subtraction from wrapping. A text of 10
    // characters needs *pulDataLen to be 15 and ulTextLen to be 10.
    Require(record.pText && *pulDataLen - kDisplayOverhead == record.ulTextLen, CKR_ARGUMENTS_BAD);
    // Looking one character past the limit lets the next check tell a text of exactly the greatest
    // length from a longer one.
    const std::string_view text(record.pText, strnlen(record.pText, VK_YOLM_MAX_TEXT_LEN + 1));
    Require(text.size() <= VK_YOLM_MAX_TEXT_LEN, CKR_DATA_LEN_RANGE);

    const std::string encoded = Base64Encode(AsBytes(text));
    // The command, mode, language and length make up the six leading bytes. A text of 10 bytes
    // becomes 16 Base64 characters and a request of 22 bytes. At the limit of 11994 bytes there
    // are 15992 characters, which still fit the 16-bit length.
    return Concat({kYolmDisplay, Byte(record.bMode), LittleEndian16(kDisplayLanguage), LittleEndian16(encoded.size()),
                   AsBytes(encoded)});
}

} // namespace

CK_RV VascoStatusToCkr(StatusWord status)
{
    Log("%s: Converting vasco error code to pkcs11 error code. Vasco error code sw: 0x%X\n", status);
    const auto* const rule = std::ranges::find(kStatusRules, status, &StatusRule::status);
    return rule != std::end(kStatusRules) ? rule->result : CKR_GENERAL_ERROR;
}

CK_RV VascoStatusToCkrOrRaw(StatusWord status)
{
    if (status == 0)
        return CKR_OK;
    const CK_RV result = VascoStatusToCkr(status);
    // 0x6402 is listed and becomes CKR_PIN_INCORRECT, while a word without a rule, such as 0x63C2,
    // is returned unchanged as the CK_RV.
    return result == CKR_GENERAL_ERROR ? status : result;
}

CK_RV VascoReader::GetProperties(SCSender& sender, void* pData, CK_ULONG* pulDataLen) const
{
    return ResultOf([&]() -> CK_RV {
        const auto output = GetOutputData<VascoReaderProperties>(pData, pulDataLen);
        if (!output)
            return CKR_OK;
        const Bytes answer = Ask(sender, kGetProperties, kPropertiesSize);
        ByteReader reader(answer, CKR_GENERAL_ERROR);
        VascoReaderProperties properties;
        std::memset(&properties, 0, sizeof properties); // the padding goes to the caller too
        // The fields are read in the order of the answer, with bytes 1 and 11 skipped. The last
        // read takes bytes 12 and 13, which follow the 12 data bytes and are the ones FinalStatus
        // reads in big-endian order.
        properties.bField0 = reader.ReadByte();
        properties.ulField2 = reader.Skip(1).ReadLittleEndian16();
        properties.ulField4 = reader.ReadLittleEndian16();
        properties.ulField6 = reader.ReadLittleEndian16();
        properties.ulField8 = reader.ReadLittleEndian16();
        properties.bField10 = reader.ReadByte();
        properties.ulStatus = reader.Skip(1).ReadLittleEndian16();
        // Written before the status is judged, so the caller gets the record even when an error
        // code is returned.
        output.Write(properties);
        return FinalStatus(answer);
    });
}

CK_RV VascoReader::Personalize(SCSender& sender) const
{
    return ResultOf([&] { return FinalStatus(Ask(sender, kPersonalize, 0)); });
}

CK_RV VascoReader::Enroll(SCSender& sender, void* pData, CK_ULONG* pulDataLen) const
{
    return ResultOf([&]() -> CK_RV {
        uint8_t* const output = CheckOutputBuffer(pData, pulDataLen, kEnrolmentSize);
        if (!output)
            return CKR_OK;
        const Bytes answer = Ask(sender, kEnroll, kEnrolmentSize);
        // The answer has 66 bytes; the status word is left out, since the caller's buffer is
        // checked for 64 alone.
        std::ranges::copy(ByteView(answer).first(kEnrolmentSize), output);
        return FinalStatus(answer);
    });
}

CK_RV VascoReader::VerifyPin(SCSender& sender, uint8_t userType) const
{
    // Built without ResultOf, so an Error from the exchange goes on to the caller instead of
    // becoming a return value.
    return VascoStatusToCkrOrRaw(SendPinCommand(sender, Concat({kVerifyEntry, kVerifyOnToken, Byte(userType)})));
}

CK_RV VascoReader::ChangePin(SCSender& sender, uint8_t userType) const
{
    return VascoStatusToCkrOrRaw(SendPinCommand(sender, Concat({kChangeEntry, kChangeOnToken, Byte(userType)})));
}

StatusWord VascoReader::InitPin(SCSender& sender, uint16_t language, bool confirm) const
{
    // With confirm set and language 0x0419, the bytes 01 02 02 19 04 stand between the two halves
    // of the entry rules.
    return SendPinCommand(sender, Concat({kInitEntryStart, Byte(confirm ? 1 : 0), "02 02"_hex, LittleEndian16(language),
                                          kInitEntryEnd, kInitOnToken}));
}

CK_RV VascoReader::VascoYolmStart(SCSender& sender) const
{
    return ResultOf([&] { return SendForStatus(sender, kYolmStart); });
}

CK_RV VascoReader::VascoYolmDisplay(SCSender& sender, const void* pData, const CK_ULONG* pulDataLen) const
{
    Log("%s: VascoYolmDisplay\n");
    return ResultOf([&] {
        // Built inside the lambda, so that bad arguments come back as a return code like a failed
        // exchange.
        const Bytes request = MakeDisplayRequest(pData, pulDataLen);
        LogBytes("CMD BUFFER", request);
        return SendForStatus(sender, request);
    });
}

CK_RV VascoReader::VascoYolmStop(SCSender& sender, void* pData, CK_ULONG* pulDataLen) const
{
    return ResultOf([&]() -> CK_RV {
        // Checked here because the command goes out before CheckOutputBuffer sees the pointer.
        // Every call with a length pointer sends the command, a size query too.
        Require(pulDataLen, CKR_ARGUMENTS_BAD);
        const Bytes payload = SendYolmCommand(sender, kYolmStop);
        // A payload below 68 bytes gives CKR_GENERAL_ERROR whatever status it ends in, since the
        // status is read afterwards.
        Require(payload.size() >= kMinStopPayload, CKR_GENERAL_ERROR);
        if (const CK_RV status = FinalStatus(payload); status != CKR_OK)
            return status;

        // The status word is kept from the reader, so a length that runs into it can't be
        // satisfied. In a payload of 68 bytes that starts with 40 00, the result is the 64 bytes
        // that follow.
        ByteReader reader(ByteView(payload).first(payload.size() - kStatusSize), CKR_GENERAL_ERROR);
        const ByteView result = reader.Read(reader.ReadLittleEndian16());
        if (uint8_t* const output = CheckOutputBuffer(pData, pulDataLen, result.size()))
            std::ranges::copy(result, output);
        return CKR_OK;
    });
}

CK_RV VascoReader::VascoYolmGetAppletSN(SCSender& sender, void* pData, CK_ULONG* pulDataLen) const
{
    return ResultOf([&]() -> CK_RV {
        uint8_t* const output = CheckOutputBuffer(pData, pulDataLen, kSerialSize);
        if (!output)
            return CKR_OK;
        const Bytes payload = SendYolmCommand(sender, kYolmGetAppletSN);
        ByteReader reader(payload, CKR_GENERAL_ERROR);
        // The payload must have exactly 2 + 24 + 2 = 28 bytes: the length, the record and the
        // status word. The caller gets the last eight bytes of the record.
        Require(reader.ReadLittleEndian16() == kSerialRecordSize, CKR_GENERAL_ERROR);
        const ByteView record = reader.Read(kSerialRecordSize);
        Require(reader.Remaining() == kStatusSize, CKR_GENERAL_ERROR);
        std::ranges::copy(record.last(kSerialSize), output);
        return FinalStatus(payload);
    });
}

} // namespace vk
