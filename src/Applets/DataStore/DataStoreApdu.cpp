#include "Applets/DataStore/DataStoreApdu.h"

#include "Tools/ByteReader.h"
#include "Tools/Functions.h"

namespace vk::DataStore {
namespace {

constexpr ByteView kAid = "F2 6E 31 C8 5D 00 03 01"_hex;

// CLA INS P1 P2.
constexpr ByteView kSelect = "00 A4 04 00"_hex;
constexpr ByteView kAuthenticate = "80 10 10 00"_hex;
constexpr ByteView kChangePin = "80 10 20 00"_hex;
constexpr ByteView kLogout = "80 10 30 00"_hex;
constexpr ByteView kCreateBuffer = "80 20 10 00"_hex;
constexpr ByteView kDeleteFile = "80 20 20 00"_hex;
constexpr ByteView kReadFile = "80 20 30 00"_hex;
constexpr ByteView kWriteBuffer = "80 20 40 00"_hex;
constexpr ByteView kCommit = "80 20 50 00"_hex;
constexpr ByteView kListFiles = "80 20 60 00"_hex;
constexpr ByteView kReadLabel = "80 30 10 00"_hex;
constexpr ByteView kWriteLabel = "80 30 20 00"_hex;
constexpr ByteView kReadTokenInfo = "80 30 30 00"_hex;
constexpr ByteView kInitialize = "80 50 10 00"_hex;

constexpr uint8_t kCommitOverExisting = 0x00;
constexpr uint8_t kCommitAsNew = 0x01;

constexpr size_t kTokenInfoSize = 30;
constexpr size_t kSerialNumberSize = 8;
constexpr size_t kFileRecordSize = 7;

constexpr StatusMapping kStatusWords[] = {
    {0x6701, CKR_OBJECT_HANDLE_INVALID}, {0x6702, CKR_DEVICE_MEMORY},
    {0x6703, CKR_PIN_INVALID},           {0x6704, CKR_USER_PIN_NOT_INITIALIZED},
    {0x6705, CKR_PIN_LEN_RANGE},         {0x6706, CKR_PIN_LOCKED},
    {0x6707, CKR_PIN_INCORRECT},         {0x6708, CKR_FUNCTION_FAILED},
    {0x6709, CKR_USER_NOT_LOGGED_IN},    {0x670A, CKR_ARGUMENTS_BAD},
    {0x670B, CKR_ARGUMENTS_BAD},         {0x6F00, CKR_GENERAL_ERROR},
};

Bytes PinCommand(ByteView header, ByteView pin, AuthenticationType type)
{
    return Command(header, {Byte(static_cast<uint8_t>(type)), LengthAndValue(pin)});
}

} // namespace

Apdu::Apdu(std::shared_ptr<SCSender> sender) : AppletApdu(std::move(sender), kSwSuccess, false) {}

bool Apdu::IsAppletPresent(const std::shared_ptr<SCSender>& sender)
{
    return Apdu(sender).SendNoCheck(Command(kSelect, {kAid})) == kSwSuccess;
}

void Apdu::Select()
{
    Send(Command(kSelect, {kAid}));
}

void Apdu::CheckStatusWord(StatusWord status)
{
    if (status != kSwSuccess)
        Raise(MapStatusWord(kStatusWords, status).value_or(CKR_DEVICE_ERROR));
}

void Apdu::Authenticate(ByteView pin, AuthenticationType type)
{
    const LogSecretScope secret;
    Send(PinCommand(kAuthenticate, pin, type));
}

void Apdu::ChangePin(ByteView pin, AuthenticationType type)
{
    const LogSecretScope secret;
    Send(PinCommand(kChangePin, pin, type));
}

void Apdu::Logout()
{
    Send(kLogout);
}

void Apdu::Initialize(ByteView firstPin, uint8_t flag, ByteView secondPin)
{
    const LogSecretScope secret;
    Send(Command(kInitialize, {Byte(flag), LengthAndValue(firstPin), flag ? LengthAndValue(secondPin) : Bytes()}));
}

Bytes Apdu::ReadLabel()
{
    return ReceiveExactly(Concat({kReadLabel, Byte(MAX_LABEL_BYTE_SIZE)}), MAX_LABEL_BYTE_SIZE);
}

void Apdu::WriteLabel(ByteView label)
{
    Assert(label.size() == MAX_LABEL_BYTE_SIZE, "label.size() == MAX_LABEL_BYTE_SIZE");
    Send(Command(kWriteLabel, {label}));
}

TokenInfo Apdu::ReadTokenInfo()
{
    const Bytes record = ReceiveExactly(Concat({kReadTokenInfo, Byte(kTokenInfoSize)}), kTokenInfoSize);
    const auto at = [&](size_t offset) { return ByteReader(record, CKR_GENERAL_ERROR).Skip(offset); };
    return {
        .firmwareMajor = at(0).ReadByte(),
        .firmwareMinor = at(1).ReadByte(),
        .freeMemory = at(5).ReadBigEndian16(),
        .user = {.failed = at(10).ReadByte(), .allowed = at(13).ReadByte()},
        .securityOfficer = {.failed = at(11).ReadByte(), .allowed = at(14).ReadByte()},
        .minPinLength = at(16).ReadByte(),
        .maxPinLength = at(19).ReadByte(),
        .serialNumber = ToBytes(at(22).Read(kSerialNumberSize)),
    };
}

void Apdu::CreateBuffer(size_t size)
{
    Send(Command(kCreateBuffer, {BigEndian16(size)}));
}

void Apdu::WriteBuffer(size_t offset, ByteView bytes)
{
    Send(Command(kWriteBuffer, {BigEndian16(offset), BigEndian16(bytes.size()), bytes}));
}

uint16_t Apdu::CommitNewFile(uint16_t id, bool isPrivate)
{
    const Bytes command = Command(kCommit, {Byte(kCommitAsNew), Byte(isPrivate), BigEndian16(id)});
    const Bytes index = ReceiveExactly(command, sizeof(uint16_t));
    return ByteReader(index, CKR_GENERAL_ERROR).ReadBigEndian16();
}

void Apdu::CommitFile(uint16_t index)
{
    Send(Command(kCommit, {Byte(kCommitOverExisting), BigEndian16(index)}));
}

Bytes Apdu::ReadFile(uint16_t index, size_t offset, size_t length)
{
    Bytes bytes = SendReceive(Command(kReadFile, {BigEndian16(index), BigEndian16(offset), BigEndian16(length)}));
    Require(!bytes.empty() && bytes.size() <= length, CKR_DEVICE_ERROR);
    return bytes;
}

void Apdu::DeleteFile(uint16_t index)
{
    Send(Command(kDeleteFile, {BigEndian16(index)}));
}

std::vector<FileRecord> Apdu::ListFiles()
{
    const Bytes list = SendReceive(Command(kListFiles, {BigEndian16(0)}));
    Require(list.size() % kFileRecordSize == 0, CKR_GENERAL_ERROR);

    std::vector<FileRecord> files;
    for (ByteReader reader(list, CKR_GENERAL_ERROR); !reader.AtEnd();) {
        files.push_back({.index = reader.ReadBigEndian16(),
                         .id = reader.ReadBigEndian16(),
                         .isPrivate = reader.ReadByte() != 0,
                         .size = reader.ReadBigEndian16()});
    }
    return files;
}

Bytes Apdu::ReceiveExactly(ByteView command, size_t length)
{
    Bytes answer = SendReceive(command);
    Require(answer.size() == length, CKR_GENERAL_ERROR);
    return answer;
}

} // namespace vk::DataStore
