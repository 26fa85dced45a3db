#include "Applets/Quarn/QuarnAPDU.h"

#include "Applets/Quarn/SecureMessaging/SMAlgorithm.h"
#include "Applets/Quarn/WellKnownPaths.h"
#include "Tools/ByteReader.h"

#include <algorithm>

namespace vk {

namespace {

constexpr ByteView kSelectApplet = "00 A4 04 00 0A F7 1B A4 92 3E 51 55 41 52 4E"_hex;

struct Instruction
{
    uint8_t cla;
    uint8_t ins;
};

constexpr Instruction kSendTicket{0x00, 0x22};
constexpr Instruction kChangeReferenceData{0x80, 0x24};
constexpr Instruction kResetPinStatus{0x80, 0x28};
constexpr Instruction kSecurityOperation{0x00, 0x2A};
constexpr Instruction kResetRetryCounter{0x80, 0x2C};
constexpr Instruction kListFiles{0x80, 0x30};
constexpr Instruction kSetFileSize{0x80, 0x32};
constexpr Instruction kGenerateSMKeyPair{0x80, 0x46};
constexpr Instruction kGenerateKeyPair{0x00, 0x47};
constexpr Instruction kReadPublicData{0x80, 0x48};
constexpr Instruction kGetChallenge{0x00, 0x84};
constexpr Instruction kSelectFile{0x80, 0xA4};
constexpr Instruction kReadBinary{0x00, 0xB0};
constexpr Instruction kGetData{0x00, 0xCB};
constexpr Instruction kGetCardData{0x80, 0xCB};
constexpr Instruction kUpdateBinary{0x00, 0xD6};
constexpr Instruction kCreateFile{0x00, 0xE0};
constexpr Instruction kDeleteFile{0x00, 0xE4};

constexpr uint8_t kClaChained = 0x10;
constexpr uint8_t kLeAll = 0x00;

constexpr size_t kMaxChallengeSize = 128;
constexpr size_t kWritePieceSize = 200;
constexpr size_t kFileSizeLimit = 32768;

constexpr StatusWord kSwFileDeactivated = 0x6283;
constexpr StatusWord kSwSecurityStatusNotSatisfied = 0x6982;
constexpr StatusWord kSwWrongData = 0x6A80;
constexpr StatusWord kSwFileNotFound = 0x6A82;
constexpr uint8_t kSw1MoreData = 0x61;

// The template of a generated public key has a tag of two bytes.
constexpr uint8_t kTagPublicKey[] = {0x7F, 0x49};
// Opens a length in the long form: 81, then the length in one byte.
constexpr uint8_t kLongLength = 0x81;

// What a card answers for an applet that it lacks, or that it has not selected. The card sender leaves 6D00 and 6E00
// as they are.
constexpr StatusWord kSwNoSuchApplet[] = {0x6A81, 0x6A82, 0x6D00, 0x6E00};

// With the tries that are left in its last digit.
constexpr StatusWord kSwWrongPin = 0x63C0;

// clang-format off
constexpr StatusMapping kStatusWords[] = {
    {0x6300, CKR_SIGNATURE_INVALID},
    {0x63C0, CKR_PIN_LOCKED},
    {0x6501, CKR_DEVICE_MEMORY},
    {0x6502, CKR_DEVICE_MEMORY},
    {0x6982, CKR_USER_NOT_LOGGED_IN},
    {0x6983, CKR_PIN_LOCKED},
    {0x6A84, CKR_DEVICE_MEMORY},
};
// clang-format on

Bytes Header(Instruction instruction, uint8_t p1 = 0, uint8_t p2 = 0)
{
    return AppletApdu::MakeApdu(instruction.cla, instruction.ins, p1, p2);
}

// For an offset or a tag in P1 and P2.
Bytes HeaderWithWord(Instruction instruction, size_t word)
{
    const auto bytes = BigEndian16(word);
    return Header(instruction, bytes.front(), bytes.back());
}

Bytes WithData(Bytes command, ByteView data)
{
    Require(data.size() <= UINT8_MAX, CKR_DATA_LEN_RANGE);
    command.push_back(static_cast<uint8_t>(data.size()));
    Append(command, data);
    return command;
}

Bytes WithLe(Bytes command, size_t le = kLeAll)
{
    command.push_back(static_cast<uint8_t>(le));
    return command;
}

// The content of the public key's template.
Bytes OpenGeneratedKey(ByteView answer)
{
    if (answer.size() < 2) {
        Log("%s: Invalid answer for 00 47. size = %ld\n", answer.size());
        Raise(CKR_GENERAL_ERROR);
    }
    ByteReader reader(answer, CKR_GENERAL_ERROR);
    const uint8_t first = reader.ReadByte();
    const uint8_t second = reader.PeekByte();
    if (first != kTagPublicKey[0] || second != kTagPublicKey[1]) {
        Log("%s: Invalid answer for 00 47. size = %ld, r[0] = 0x%02.2X, r[1] = 0x%02.2X\n", answer.size(), first,
            second);
        Raise(CKR_GENERAL_ERROR);
    }
    return FindTlvValue(reader.ReadRest(), second);
}

} // namespace

QuarnAPDU::QuarnAPDU(std::shared_ptr<SCSender> sender) : AppletApdu(std::move(sender), kSwSuccess, false) {}

void QuarnAPDU::CheckStatusWord(StatusWord status)
{
    if (const auto code = MapStatusWord(kStatusWords, status))
        Raise(*code);
    Require(status >> 4 != kSwWrongPin >> 4, CKR_PIN_INCORRECT);
    AppletApdu::CheckStatusWord(status);
}

void QuarnAPDU::Select()
{
    EnsureSelected();
}

StatusWord QuarnAPDU::SelectByAid()
{
    const StatusWord status = SendNoCheck(kSelectApplet);
    Log("%s: Select applet result: 0x%04.4X\n", status);
    return status;
}

bool QuarnAPDU::EnsureSelected()
{
    // Only a card that no longer has the applet selected cannot find the applet's own file. Any other refusal is the
    // applet's, and selecting it anew would only make the card forget who is verified.
    const StatusWord found = SendSelect(WellKnownPaths::kBuiltinPin, false).status;
    if (found == kSwSuccess)
        return false;
    if (std::ranges::count(kSwNoSuchApplet, found) == 0)
        CheckStatusWord(found);
    const StatusWord status = SelectByAid();
    Require(std::ranges::count(kSwNoSuchApplet, status) == 0, CKR_TOKEN_NOT_RECOGNIZED);
    Require(status == kSwSuccess, CKR_FUNCTION_FAILED);
    return true;
}

AppletApdu::Answer QuarnAPDU::SendSelect(ByteView path, bool withFcp)
{
    constexpr uint8_t kByPath = 0x08;
    constexpr uint8_t kReturnFcp = 0x0C;
    Answer answer = Exchange(WithLe(WithData(Header(kSelectFile, kByPath, withFcp ? kReturnFcp : 0), path)));
    if (answer.status != kSwSuccess)
        Log("%s: SelectFileWithPath error: 0x%X\n", answer.status);
    return answer;
}

void QuarnAPDU::SelectFileWithPath(ByteView path)
{
    CheckStatusWord(SendSelect(path, false).status);
}

Bytes QuarnAPDU::SelectFileWithFcp(ByteView path)
{
    const Answer answer = SendSelect(path, true);
    CheckStatusWord(answer.status);
    return FindTlvValue(answer.data, kTagFcp);
}

bool QuarnAPDU::TrySelectFile(ByteView path)
{
    return SendSelect(path, false).status == kSwSuccess;
}

std::optional<Bytes> QuarnAPDU::TrySelectFileWithFcp(ByteView path)
{
    const Answer answer = SendSelect(path, true);
    if (answer.status != kSwSuccess)
        return std::nullopt;
    return FindTlvValue(answer.data, kTagFcp);
}

bool QuarnAPDU::SelectIfPresent(ByteView path)
{
    return IsPresent(SendSelect(path, false).status);
}

std::optional<Bytes> QuarnAPDU::SelectWithFcpIfPresent(ByteView path)
{
    const Answer answer = SendSelect(path, true);
    if (!IsPresent(answer.status))
        return std::nullopt;
    return FindTlvValue(answer.data, kTagFcp);
}

bool QuarnAPDU::IsPresent(StatusWord selectStatus)
{
    if (selectStatus == kSwFileNotFound)
        return false;
    CheckStatusWord(selectStatus);
    return true;
}

void QuarnAPDU::SelectMF()
{
    Send(WithLe(Header(kSelectFile)));
}

std::set<uint16_t> QuarnAPDU::ListFiles(FileType type)
{
    constexpr ByteView kCountHeader = "D1 02"_hex;
    constexpr uint8_t kTagEntry = 0xD2;

    const Bytes answer = SendReceive(WithLe(Header(kListFiles, static_cast<uint8_t>(type))));
    ByteReader reader(answer, CKR_DEVICE_ERROR);
    Require(Equal(reader.Read(kCountHeader.size()), kCountHeader), CKR_DEVICE_ERROR);

    std::set<uint16_t> files;
    for (size_t count = reader.ReadBigEndian16(); count > 0; --count) {
        Require(reader.ReadByte() == kTagEntry, CKR_DEVICE_ERROR);
        const ByteView entry = reader.Read(reader.ReadByte());
        files.insert(ByteReader(entry, CKR_DEVICE_ERROR).ReadBigEndian16());
    }
    return files;
}

Bytes QuarnAPDU::ReadBinary(uint16_t offset, size_t count)
{
    if (count > MAX_APDU_DATALEN) {
        Log("%s: Requested data too long: %d\n", count);
        Raise(CKR_DATA_LEN_RANGE);
    }
    return SendReceive(WithLe(HeaderWithWord(kReadBinary, offset), count));
}

Bytes QuarnAPDU::ReadFile()
{
    Answer file = ReadCurrentFile();
    CheckStatusWord(file.status);
    return std::move(file.data);
}

std::optional<Bytes> QuarnAPDU::ReadFileIfPresent(ByteView path)
{
    if (!SelectIfPresent(path))
        return std::nullopt;
    Answer file = ReadCurrentFile();
    if (!IsPresent(file.status))
        return std::nullopt;
    return std::move(file.data);
}

AppletApdu::Answer QuarnAPDU::ReadCurrentFile()
{
    Bytes content;
    while (true) {
        const Answer answer = ExchangeRaw(WithLe(HeaderWithWord(kReadBinary, content.size())));
        Append(content, answer.data);
        if (answer.status >> 8 != kSw1MoreData)
            return {std::move(content), answer.status};
        // Otherwise the same bytes would be asked for again, for ever.
        Require(!answer.data.empty() && content.size() <= UINT16_MAX, CKR_DEVICE_ERROR);
    }
}

void QuarnAPDU::CheckFileSize(size_t size)
{
    if (size >= kFileSizeLimit) {
        Log("%s: Data size too long: %ld\n", size);
        Raise(CKR_DATA_LEN_RANGE);
    }
}

void QuarnAPDU::WriteFile(ByteView data)
{
    if (data.empty())
        Log("%s: No data to write: pData = %p, datasize = %ld\n", static_cast<const void*>(data.data()), data.size());
    CheckFileSize(data.size());

    Send(WithData(Header(kSetFileSize, 0x00, 0x01), Concat({BigEndian16(data.size()), "00 00"_hex})));
    for (size_t offset = 0; offset < data.size(); offset += kWritePieceSize) {
        const ByteView piece = data.subspan(offset, std::min(kWritePieceSize, data.size() - offset));
        CheckStatusWord(ExchangeRaw(WithData(HeaderWithWord(kUpdateBinary, offset), piece)).status);
    }
}

void QuarnAPDU::CreateFile(FileType type, const TlvObject& fcp)
{
    const LogSecretScope secret(type == FileType::Key);
    ChainableSend(Header(kCreateFile, static_cast<uint8_t>(type)), SerializeTlvObject(fcp));
}

void QuarnAPDU::DeleteFile(FileType type)
{
    CheckStatusWord(ExchangeRaw(Header(kDeleteFile, type == FileType::Dedicated ? 0x01 : 0x00)).status);
}

void QuarnAPDU::SendWithData(uint8_t cla, uint8_t ins, ByteView data)
{
    const LogSecretScope secret;
    Send(WithData(Header({cla, ins}), data));
}

void QuarnAPDU::ChangePin(ByteView newPin)
{
    // The card wants both lengths in the long form, however short the PIN is.
    const Bytes value = WithData({kLongLength}, newPin);
    const Bytes data = WithData({kTagFcp, kLongLength}, value);

    const LogSecretScope secret;
    const StatusWord status = SendNoCheck(WithData(Header(kChangeReferenceData), data));
    Require(status != kSwWrongData, CKR_PIN_INVALID);
    CheckStatusWord(status);
}

void QuarnAPDU::ChangeReferenceData(ByteView data)
{
    const LogSecretScope secret;
    ChainableSend(Header(kChangeReferenceData), data);
}

void QuarnAPDU::ResetRetryCounter()
{
    const StatusWord status = SendNoCheck(WithLe(Header(kResetRetryCounter)));
    Require(status != kSwSecurityStatusNotSatisfied, CKR_VK_SECURITY_STATUS_NOT_SATISFIED);
    CheckStatusWord(status);
}

void QuarnAPDU::ResetPinStatus(uint16_t fileId)
{
    Send(WithData(Header(kResetPinStatus), BigEndian32(fileId)));
}

void QuarnAPDU::SendTicket(ByteView header, ByteView ticket)
{
    Assert(header.size() + ticket.size() <= 255, "header.size() + ticket.size() <= 255");
    const LogSecretScope secret;
    Send(WithData(Header(kSendTicket, 0x03), Concat({header, ticket})));
}

Bytes QuarnAPDU::GetChallenge(size_t size)
{
    Assert(size <= kMaxChallengeSize, "challengeSize <= 128");
    Bytes challenge = SendReceive(WithLe(Header(kGetChallenge), size));
    Require(challenge.size() == size, CKR_DEVICE_ERROR);
    return challenge;
}

void QuarnAPDU::GetRandom(MutableByteView buffer)
{
    const LogSecretScope secret;
    while (!buffer.empty())
        buffer = buffer.subspan(CopyTo(buffer, GetChallenge(std::min(buffer.size(), kMaxChallengeSize))));
}

Bytes QuarnAPDU::GetCardData(uint16_t tag)
{
    return SendReceive(WithLe(HeaderWithWord(kGetCardData, tag)));
}

Bytes QuarnAPDU::GetData(uint16_t tag)
{
    return SendReceive(WithLe(HeaderWithWord(kGetData, tag)));
}

Bytes QuarnAPDU::ReadPublicKey()
{
    return SendReceive(WithLe(Header(kReadPublicData)));
}

Bytes QuarnAPDU::ReadPublicData(uint8_t index)
{
    constexpr uint8_t kTagFingers = 0xEA;
    const Bytes answer = SendReceive(WithLe(Header(kReadPublicData, index)));
    return index == 0 ? FindTlvValue(answer, kTagFingers) : answer;
}

QuarnAPDU::GeneratedKey QuarnAPDU::GenerateKeyPair(KeyAlgorithm algorithm, ByteView parameters)
{
    constexpr uint8_t kTagRequest = 0xAC, kTagAlgorithm = 0x80, kTagParameters = 0x81;
    constexpr uint8_t kTagModulus = 0x81, kTagExponent = 0x82, kTagPoint = 0x86;

    TlvObject request{kTagRequest};
    AppendTlvByte(request, kTagAlgorithm, static_cast<uint8_t>(algorithm));
    if (!parameters.empty())
        AppendTlv(request, kTagParameters, parameters);
    const Bytes data = SerializeTlvObject(request);
    Assert(data.size() <= MAX_APDU_DATALEN, "params.size() <= MAX_APDU_DATALEN");

    const Bytes key = OpenGeneratedKey(SendReceive(WithLe(WithData(Header(kGenerateKeyPair), data))));
    switch (algorithm) {
    case KeyAlgorithm::Rsa1024:
    case KeyAlgorithm::Rsa2048:
        return {FindTlvValue(key, kTagModulus), FindTlvValue(key, kTagExponent)};
    case KeyAlgorithm::EllipticCurve0E:
    case KeyAlgorithm::EllipticCurve:
        return {{}, FindTlvValue(key, kTagPoint)};
    }
    Log("%s: Incorrect algorithm value: 0x%02.2X\n", algorithm);
    Raise(CKR_GENERAL_ERROR);
}

void QuarnAPDU::GenerateSMKeyPair(uint32_t mode)
{
    const auto algorithm = SMAlgorithm::Create(mode);
    if (!algorithm) {
        Log("%s: Undefined secure messaging mode: %ld\n", mode);
        Raise(CKR_GENERAL_ERROR);
    }
    Bytes command = Header(kGenerateSMKeyPair, 0x00, algorithm->GetKeyAgreementP2());
    if (const Bytes parameters = algorithm->GetKeyPairParameters(); !parameters.empty())
        command = WithData(std::move(command), parameters);

    const StatusWord status = ExchangeRaw(command).status;
    if (status != kSwSuccess && status != kSwFileDeactivated) {
        Log("%s: Generate SM keypair failed, SW=%.04X\n", status);
        CheckStatusWord(status);
    }
}

Bytes QuarnAPDU::PerformSecurityOperation(uint8_t p1, uint8_t p2, ByteView data)
{
    constexpr uint8_t kVerify = 0x00, kSign = 0x9E;
    const Bytes header = Header(kSecurityOperation, p1, p2);
    if (p1 == kVerify)
        return ChainableSend(header, data);
    const LogSecretScope secret(p1 != kSign);
    return ChainableSend(header, data, kLeAll);
}

AppletApdu::Answer QuarnAPDU::ExchangeRaw(ByteView command)
{
    Bytes response;
    const StatusWord status = GetSender().Transmit(command, response, true);
    return {StripStatusWord(response), status};
}

Bytes QuarnAPDU::ChainableSend(ByteView header, ByteView data, std::optional<uint8_t> le)
{
    while (true) {
        const ByteView piece = data.first(std::min(data.size(), MAX_APDU_DATALEN));
        data = data.subspan(piece.size());
        const bool last = data.empty();

        Bytes command = piece.empty() ? ToBytes(header) : WithData(ToBytes(header), piece);
        if (!last)
            SetByte(command, 0, kClaChained);
        else if (le)
            AppendByte(command, *le);

        Answer answer = Exchange(command);
        if (answer.status != kSwSuccess) {
            Log("%s: ChainableSend APDU failed: 0x%08.8X\n", answer.status);
            CheckStatusWord(answer.status);
        }
        if (last)
            return std::move(answer.data);
    }
}

} // namespace vk
