#include "Applets/Ferrox/FX1Apdu.h"

#include "Applets/Ferrox/FX1Common.h"
#include "Tools/ByteReader.h"
#include "Tools/Functions.h"

#include <algorithm>

namespace vk::FX1 {
namespace {

constexpr ByteView kAid = "F2 6E 31 C8 5D 01 01 01 06 02"_hex;
constexpr ByteView kCompanionAid = "F2 6E 31 C8 5D 01 03 01 01 02"_hex;

// CLA INS P1 P2.
constexpr ByteView kSelect = "00 A4 04 00"_hex;
constexpr ByteView kChangePin = "80 10 10 00"_hex;
constexpr ByteView kVerifyPin = "80 10 20 00"_hex;
constexpr ByteView kInitPin = "80 10 30 00"_hex;
constexpr ByteView kListGenerated = "80 11 10 00"_hex;
constexpr ByteView kGenerateKeyPair = "80 11 20 00"_hex;
constexpr ByteView kDeriveKey = "80 11 30 00"_hex;
constexpr ByteView kListCreated = "80 12 10 00"_hex;
constexpr ByteView kCreateObject = "80 12 20 00"_hex;
constexpr ByteView kDeleteObject = "80 12 30 00"_hex;
constexpr ByteView kReadAttributeTypes = "80 13 10 00"_hex;
constexpr ByteView kReadAttribute = "80 13 20 00"_hex;
constexpr ByteView kWriteAttribute = "80 13 30 00"_hex;
constexpr ByteView kReadObject = "80 13 40 00"_hex;
constexpr ByteView kSign = "80 14 10 00"_hex;
constexpr ByteView kSignCheque = "80 14 10 10"_hex;
constexpr ByteView kVerify = "80 14 20 00"_hex;
constexpr ByteView kVerifyExPub = "80 14 22 00"_hex;
constexpr ByteView kGenerateRandom = "80 14 40 00"_hex;
constexpr ByteView kGetStatus = "80 15 10 00"_hex;
constexpr ByteView kGetCounters = "80 15 10 10"_hex;
constexpr ByteView kLogout = "80 15 20 00"_hex;
constexpr ByteView kInitToken = "80 16 10 00"_hex;
constexpr ByteView kReadLabel = "80 17 10 00"_hex;
constexpr ByteView kWriteLabel = "80 17 20 00"_hex;
constexpr ByteView kSelfTestSign = "80 18 10 00"_hex;
constexpr ByteView kSelfTest20 = "80 18 20 00"_hex;
constexpr ByteView kSelfTest30 = "80 18 30 00"_hex;
constexpr ByteView kSelfTest40 = "80 18 40 00"_hex;
constexpr ByteView kSelfTestPin = "80 18 50 00"_hex;
constexpr ByteView kCompanionAfterRetry = "80 10 10 00"_hex;
constexpr ByteView kCompanionBeforeRetry = "80 10 20 00"_hex;

constexpr StatusWord kNoSuchApplet[] = {0x6A81, 0x6A82, 0x6D00, 0x6E00, 0x6985};

// Any other word is the CK_RV itself.
constexpr StatusMapping kStatusWords[] = {
    {0x6600, CKR_FUNCTION_CANCELED},
    {kSwUsePinpad, CKR_PIN_INCORRECT},
    {kSwAppletFailure, CKR_GENERAL_ERROR},
    {0x0000, CKR_DEVICE_ERROR}, // would pass for CKR_OK
};

constexpr size_t kStatusWordSize = 2;
constexpr size_t kStatusRecordSize = 24;
constexpr size_t kSerialNumberSize = 8;
constexpr size_t kChequeSize = 80;
constexpr size_t kCounterSize = 8;
constexpr size_t kListEntrySize = 3;

// On T=0 a long value goes in pieces, numbered in the seven bits below the top bit of the attribute type. A type that
// uses its top byte itself would reach the card as another one, so its values cannot be longer than one piece.
constexpr size_t kPieceSize = 200;
constexpr size_t kMaxPieces = 128;
constexpr uint32_t kPieceFlag = 0x80000000;
constexpr uint32_t kPieceNumbers = 0xFF000000;
constexpr int kPieceNumberShift = 24;
// On T=1 it shares an extended command with the identifier, the type and the length.
constexpr size_t kMaxExtendedValueSize = 0xFFFF - 8;

// The card puts r before s, PKCS#11 s before r.
Bytes SwapHalves(ByteView signature)
{
    const size_t half = signature.size() / 2;
    return Concat({signature.subspan(half), signature.first(half)});
}

bool IsNoSuchObject(StatusWord status)
{
    return status == CKR_KEY_HANDLE_INVALID || status == CKR_OBJECT_HANDLE_INVALID;
}

// Reads the head of a list of identifiers or types, and stands at its first entry.
ByteReader OpenList(ByteView answer, size_t entrySize)
{
    ByteReader reader(answer, CKR_DEVICE_ERROR);
    const size_t count = reader.Skip(1).ReadBigEndian16();
    Require(reader.Remaining() == count * entrySize, CKR_DEVICE_ERROR);
    return reader;
}

std::vector<ObjectId> CollectObjectIds(ByteView answer)
{
    std::vector<ObjectId> ids;
    for (ByteReader reader = OpenList(answer, kListEntrySize); !reader.AtEnd(); reader.Skip(1))
        ids.push_back(reader.ReadBigEndian16());
    return ids;
}

ObjectId ParseObjectId(ByteView answer)
{
    Require(answer.size() == sizeof(ObjectId), CKR_DEVICE_ERROR);
    return ByteReader(answer, CKR_DEVICE_ERROR).ReadBigEndian16();
}

} // namespace

Apdu::Apdu(std::shared_ptr<SCSender> sender) : AppletApdu(std::move(sender), kSwSuccess, false) {}

bool Apdu::IsAppletPresent(const std::shared_ptr<SCSender>& sender)
{
    return Apdu(sender).Probe();
}

bool Apdu::Probe()
{
    const StatusWord status = SendNoCheck(Command(kSelect, {kAid}));
    if (status != kSwSuccess && std::ranges::find(kNoSuchApplet, status) == std::end(kNoSuchApplet)) {
        Log("%s: Unexpected result of appletSelect: 0x%X\n", status);
        throw Error(CKR_FUNCTION_FAILED);
    }
    return status == kSwSuccess;
}

void Apdu::Select()
{
    Require(Probe(), CKR_TOKEN_NOT_RECOGNIZED);
}

void Apdu::CheckStatusWord(StatusWord status)
{
    if (status != kSwSuccess)
        Raise(MapStatusWord(kStatusWords, status).value_or(status));
}

StatusWord Apdu::SelectCompanionApplet()
{
    return SendNoCheck(Command(kSelect, {kCompanionAid}));
}

StatusWord Apdu::CompanionBeforeRetry()
{
    return SendNoCheck(kCompanionBeforeRetry);
}

StatusWord Apdu::CompanionAfterRetry()
{
    return SendNoCheck(kCompanionAfterRetry);
}

StatusWord Apdu::VerifyPinCmd(ByteView pin, uint8_t userType)
{
    const LogSecretScope secret;
    return SendNoCheck(Command(kVerifyPin, {Byte(userType), LengthAndValue(pin)}));
}

StatusWord Apdu::ChangePinCmd(uint8_t userType, ByteView oldPin, ByteView newPin)
{
    const LogSecretScope secret;
    return SendNoCheck(Command(kChangePin, {Byte(userType), Byte(oldPin.size()), Byte(newPin.size()), oldPin, newPin}));
}

StatusWord Apdu::InitPinCmd(ByteView pin)
{
    const LogSecretScope secret;
    return SendNoCheck(Command(kInitPin, {pin}));
}

void Apdu::LogoutCmd()
{
    Send(kLogout);
}

void Apdu::InitTokenCmd(ByteView soPin, ByteView label)
{
    const LogSecretScope secret;
    Send(Command(kInitToken, {LengthAndValue(soPin), LengthAndValue(label)}));
}

Status Apdu::GetStatusCmd()
{
    const Bytes record = SendReceive(kGetStatus);
    if (record.size() != kStatusRecordSize) {
        Log("%s: rapdu size != 26 (%d)\n", record.size() + kStatusWordSize);
        Raise(CKR_DEVICE_ERROR);
    }
    const auto at = [&](size_t offset) { return ByteReader(record, CKR_DEVICE_ERROR).Skip(offset); };
    return {
        .freeMemory = at(9).ReadBigEndian16(),
        .user = {.failed = at(12).ReadByte(), .allowed = at(11).ReadByte()},
        .securityOfficer = {.failed = at(13).ReadByte(), .allowed = at(11).ReadByte()},
        .flags = at(14).ReadBigEndian16(),
        .serialNumber = ToBytes(at(16).Read(kSerialNumberSize)),
    };
}

Bytes Apdu::ReadLabelCmd()
{
    const Bytes answer = SendReceive(kReadLabel);
    if (answer.size() != 1 + MAX_LABEL_BYTE_SIZE) {
        Log("%s: Label size != 33 (%d)\n", answer.size());
        Raise(CKR_FUNCTION_FAILED);
    }
    return ToBytes(ByteView(answer).last(MAX_LABEL_BYTE_SIZE));
}

void Apdu::WriteLabelCmd(ByteView label)
{
    Send(Command(kWriteLabel, {label}));
}

Bytes Apdu::GetCountersCmd()
{
    const Answer answer = Exchange(Concat({kGetCounters, Byte(kCounterSize)}));
    Require(answer.status == kSwSuccess, CKR_FUNCTION_FAILED);
    Require(answer.data.size() >= kCounterSize, CKR_GENERAL_ERROR);
    return ToBytes(ByteView(answer.data).first(kCounterSize));
}

std::vector<ObjectId> Apdu::ListCreatedObjects()
{
    return CollectObjectIds(SendReceive(kListCreated));
}

std::vector<ObjectId> Apdu::ListGeneratedObjects()
{
    return CollectObjectIds(SendReceive(kListGenerated));
}

ObjectId Apdu::CreateObjectCmd(ObjectType type)
{
    return ParseObjectId(SendReceive(Command(kCreateObject, {Byte(type)})));
}

StatusWord Apdu::DeleteObjectCmd(ObjectId id)
{
    return SendNoCheck(Command(kDeleteObject, {BigEndian16(id)}));
}

std::optional<AttributeList> Apdu::ReadObjectAttributes(ObjectId id)
{
    if (GetSender().IsT1())
        return ReadObject(id);

    const auto types = ReadAttributeTypes(id);
    if (!types)
        return std::nullopt;
    AttributeList attributes;
    for (const CK_ATTRIBUTE_TYPE type : *types)
        attributes.SetAttribute(type, ReadAttribute(id, type));
    return attributes;
}

std::optional<AttributeList> Apdu::ReadObject(ObjectId id)
{
    // Whether an object is private shows only once it has been read.
    const LogSecretScope secret;
    const Answer answer = Exchange(Command(kReadObject, {BigEndian16(id)}));
    Log("%s: Reading attribute error #1, code: %.04X\n", answer.status);
    if (IsNoSuchObject(answer.status))
        return std::nullopt;
    CheckStatusWord(answer.status);
    return ParseAttributeList(answer.data);
}

std::optional<std::vector<CK_ATTRIBUTE_TYPE>> Apdu::ReadAttributeTypes(ObjectId id)
{
    const Answer answer = Exchange(Command(kReadAttributeTypes, {BigEndian16(id)}));
    Log("%s: Reading attribute error #2, code: %.04X\n", answer.status);
    if (IsNoSuchObject(answer.status))
        return std::nullopt;
    CheckStatusWord(answer.status);

    std::vector<CK_ATTRIBUTE_TYPE> types;
    for (ByteReader reader = OpenList(answer.data, sizeof(uint32_t)); !reader.AtEnd();)
        types.push_back(reader.ReadBigEndian32());
    return types;
}

Bytes Apdu::ReadAttribute(ObjectId id, CK_ATTRIBUTE_TYPE type)
{
    const LogSecretScope secret;
    return ParseSingleAttribute(
        SendReceive(Command(kReadAttribute, {BigEndian16(id), LittleEndian32(static_cast<uint32_t>(type))})));
}

size_t Apdu::GetMaxValueSize(CK_ATTRIBUTE_TYPE type) const
{
    if (GetSender().IsT1())
        return kMaxExtendedValueSize;
    return (type & kPieceNumbers) == 0 ? kMaxPieces * kPieceSize : kPieceSize;
}

void Apdu::WriteCardAttribute(ObjectId id, CK_ATTRIBUTE_TYPE type, ByteView value)
{
    Require(value.size() <= GetMaxValueSize(type), CKR_DATA_LEN_RANGE);
    const auto cardType = static_cast<uint32_t>(type);
    if (GetSender().IsT1() || value.size() <= kPieceSize)
        return WriteAttributeCmd(id, cardType, value);

    for (uint32_t number = 0; !value.empty(); ++number) {
        const ByteView piece = value.first(std::min(value.size(), kPieceSize));
        WriteAttributeCmd(id, cardType | kPieceFlag | number << kPieceNumberShift, piece);
        value = value.subspan(piece.size());
    }
}

void Apdu::WriteAttributeCmd(ObjectId id, uint32_t type, ByteView value)
{
    Send(Command(kWriteAttribute, {BigEndian16(id), LittleEndian32(type), BigEndian16(value.size()), value}));
}

KeyPairIds Apdu::GenerateKeyPairCmd(ParamSet paramSet, CK_RV onBadAnswer)
{
    const Bytes answer = SendReceive(Command(kGenerateKeyPair, {Byte(paramSet)}));
    if (answer.size() != 2 * sizeof(ObjectId)) {
        Log("%s: Key pair command answer size = %ld", answer.size());
        Raise(onBadAnswer);
    }
    ByteReader reader(answer, onBadAnswer);
    return {.privateKey = reader.ReadBigEndian16(), .publicKey = reader.ReadBigEndian16()};
}

ObjectId Apdu::DeriveKeyCmd(ObjectId key, ByteView ukm, ByteView publicKey)
{
    const Bytes answer = SendReceive(Command(
        kDeriveKey, {BigEndian16(key), LengthAndValue(Reversed(ukm)), LengthAndValue(ReverseHalves(publicKey))}));
    if (answer.size() != sizeof(ObjectId))
        Log("%s: invalid responce size = %-ld", answer.size());
    return ParseObjectId(answer);
}

Bytes Apdu::SignCmd(ObjectId key, ByteView digest)
{
    return SwapHalves(SendReceive(Command(kSign, {BigEndian16(key), Reversed(digest)})));
}

Bytes Apdu::SignChequeCmd(ObjectId key)
{
    Bytes cheque = SendReceive(Concat({Command(kSignCheque, {BigEndian16(key)}), Byte(kChequeSize)}));
    Require(cheque.size() == kChequeSize, CKR_GENERAL_ERROR);
    return cheque;
}

StatusWord Apdu::VerifyCmd(ObjectId key, ByteView hash, ByteView signature)
{
    return SendNoCheck(Command(kVerify, {BigEndian16(key), Reversed(hash), SwapHalves(signature)}));
}

StatusWord Apdu::VerifyExPubCmd(ByteView hash, ByteView signature, ParamSet paramSet, ByteView publicKey)
{
    return SelfTestVerifyExPubCmd(Reversed(hash), SwapHalves(signature), ReverseHalves(publicKey), paramSet);
}

Bytes Apdu::GenerateRandomCmd(size_t count)
{
    const LogSecretScope secret;
    return SendReceive(Command(kGenerateRandom, {BigEndian16(count)}));
}

Bytes Apdu::SelfTestSignCmd(ParamSet paramSet, ByteView hash, ByteView privateKey, ByteView nonce)
{
    return SendReceive(Command(kSelfTestSign, {Byte(paramSet), hash, privateKey, nonce}));
}

Bytes Apdu::SelfTestCmd20(ParamSet paramSet, ByteView publicKey, ByteView privateKey, ByteView ukm)
{
    return SendReceive(Command(kSelfTest20, {Byte(paramSet), publicKey, privateKey, ukm}));
}

Bytes Apdu::SelfTestCmd30(ByteView key, ByteView block)
{
    return SendReceive(Command(kSelfTest30, {key, block}));
}

Bytes Apdu::SelfTestCmd40(ByteView first, ByteView second, ByteView third)
{
    return SendReceive(Command(kSelfTest40, {first, second, third}));
}

StatusWord Apdu::SelfTestPinCmd(ByteView pin, ByteView value)
{
    const LogSecretScope secret;
    return SendNoCheck(Command(kSelfTestPin, {LengthAndValue(pin), value}));
}

StatusWord Apdu::SelfTestVerifyExPubCmd(ByteView hash, ByteView signature, ByteView publicKey, ParamSet paramSet)
{
    return SendNoCheck(Command(kVerifyExPub, {Byte(paramSet), hash, signature, publicKey}));
}

} // namespace vk::FX1
