/*
 * Turns typed requests into the applet's commands, sends them through the base class and checks
 * the shape of the answers. FittingCommand holds a command's data to what the protected channel
 * can carry, and long transfers go out in pieces. File commands act on the card's current
 * selection, so a select has to come before them. Digest, HMAC and cipher share one counter: Start
 * raises it and returns it as a ticket, and RequireRunning tells whether that ticket still holds.
 * Select brings the applet back when it has been lost and renews the login, while byte orders are
 * converted as values enter and leave.
 */
#include "Applets/Ferrox2/FX2Apdu.h"

#include "Applets/Ferrox2/FX2ProtectedChannel.h"
#include "LoginState.h"
#include "Tools/ByteReader.h"
#include "Tools/Functions.h"

#include <algorithm>

namespace vk::FX2 {
namespace {

constexpr ByteView kSelectApplet = "00 A4 04 00 08 F2 6E 31 C8 5D 00 01 01"_hex;

// CLA INS P1, and P2 where it is fixed.
constexpr ByteView kLogout = "80 38 10 00"_hex;
constexpr ByteView kReadProperty = "80 38 20"_hex;
constexpr ByteView kWriteProperty = "80 38 30"_hex;
constexpr ByteView kGetChecksum = "80 38 40 00"_hex;

constexpr ByteView kLogin = "80 0A 10 00"_hex;
constexpr ByteView kChangePin = "80 0A 20 00"_hex;
constexpr ByteView kSetPinAsUser = "80 0A 30 00"_hex;
constexpr ByteView kSoLogin = "80 3A 10 00"_hex;
constexpr ByteView kChangeSoPin = "80 3A 20 00"_hex;
constexpr ByteView kSetPinAsSo = "80 3A 30 00"_hex;

constexpr ByteView kAfterSoLogin = "80 3C 10 02"_hex;
constexpr ByteView kSetPinPolicy = "80 3C 20 00"_hex;
constexpr ByteView kFormatToken = "80 3C 30 00"_hex;
constexpr ByteView kCreateSmKeyPair = "80 3C 40 00"_hex;

constexpr ByteView kCreateFile = "80 4C 10 00"_hex;
constexpr ByteView kWriteFile = "80 4C 20"_hex;
constexpr ByteView kSetFileInfo = "80 4C 30 01"_hex;
constexpr ByteView kCreateDirectory = "80 4C 40 00"_hex;
constexpr ByteView kDeleteFile = "80 4C 50 00"_hex;
constexpr ByteView kReadFile = "80 4C 60 00"_hex;
constexpr ByteView kListFirst = "80 4C 70 01"_hex;
constexpr ByteView kListNext = "80 4C 70 00"_hex;
constexpr ByteView kSelectRoot = "80 4C 80 01"_hex;
constexpr ByteView kSelectPath = "80 4C 80 02"_hex;
constexpr ByteView kFileAction = "80 4C A0 00"_hex;

constexpr ByteView kImportPublicKey = "80 1C 20 00"_hex;
constexpr ByteView kImportSecretKey = "80 1C 40 00"_hex;
constexpr ByteView kGenerateSecretKey = "80 1C 40 01"_hex;
constexpr ByteView kGenerateKeyPair = "80 1C 50 00"_hex;
constexpr ByteView kDeleteKey = "80 1C 60 00"_hex;
constexpr ByteView kReadPublicKey = "80 1C 70 00"_hex;
constexpr ByteView kDeriveKey = "80 5C 10 00"_hex;

constexpr ByteView kSign = "80 3E 10"_hex;
constexpr ByteView kVerify = "80 3E 20"_hex;
constexpr ByteView kDigestInit = "80 3E 30"_hex;
constexpr ByteView kDigestUpdate = "80 3E 40 00"_hex;
constexpr ByteView kDigestFinal = "80 3E 50 00"_hex;
constexpr ByteView kHmacInit = "80 3E 60"_hex;
constexpr ByteView kHmacUpdate = "80 3E 70 00"_hex;
constexpr ByteView kHmacFinal = "80 3E 80 00"_hex;
constexpr ByteView kWrapKey = "80 3E 90 01"_hex;
constexpr ByteView kUnwrapKey = "80 3E 90 02"_hex;
constexpr ByteView kCipherInit = "80 3E A0"_hex;
constexpr ByteView kCipherUpdate = "80 3E B0 00"_hex;
constexpr ByteView kCipherFinal = "80 3E C0 00"_hex;
constexpr ByteView kGetRandom = "80 3E D0 00"_hex;

// Keys and ciphers name a parameter set and a mode, and the card has one of each.
constexpr ByteView kParameterSet = "01"_hex;
constexpr ByteView kCipherMode = "00"_hex;

// PinCommand sends these values as the first data byte, so they belong to the card's protocol and
// cannot be renumbered.
enum class PinReference : uint8_t
{
    So = 1,
    User = 2,
    UserSign = 3,
    Puk = 4,
};

// Leaves room for what travels beside a piece: WriteFile adds two bytes of offset and two of size,
// so 240 becomes 244, within the limit of 250.
constexpr size_t kChunkSize = 240;
// What a command can carry inside the protected channel too.
constexpr size_t kMaxCommandData = 250;

// Two bytes of file ID, then the five that ReadFileInfo takes: one of type, two of access and two
// of size.
constexpr size_t kDirectoryRecordSize = 7;
constexpr size_t kMaxDirectoryEntries = 256;
constexpr uint16_t kEndOfListing = 0xFFFF;
constexpr uint16_t kMaxFileId = 240;

constexpr StatusWord kSwChannelRequired = 0x671A;

// Several statuses share one code, so the code does not lead back to the status; the log line in
// CheckStatusWord keeps the exact value. A status that is missing here becomes CKR_GENERAL_ERROR.
constexpr StatusMapping kStatusWords[] = {
    {0x6701, CKR_USER_PIN_NOT_INITIALIZED},
    {0x6702, CKR_PIN_LEN_RANGE},
    {0x6703, CKR_PIN_LOCKED},
    {0x6704, CKR_PIN_INCORRECT},
    {0x6705, CKR_USER_NOT_LOGGED_IN},
    {0x6706, CKR_VK_FX2_STATUS_6706},
    {0x6708, CKR_KEY_HANDLE_INVALID},
    {0x6709, CKR_DEVICE_MEMORY},
    {0x670A, CKR_SIGNATURE_INVALID},
    {0x670B, CKR_DATA_LEN_RANGE},
    {0x670C, CKR_USER_TYPE_INVALID},
    {0x670D, CKR_KEY_TYPE_INCONSISTENT},
    {0x670E, CKR_USER_NOT_LOGGED_IN},
    {0x6711, CKR_DEVICE_MEMORY},
    {0x6714, CKR_OBJECT_HANDLE_INVALID},
    {0x6717, CKR_OBJECT_HANDLE_INVALID},
    {0x6719, CKR_OBJECT_HANDLE_INVALID},
    {kSwChannelRequired, CKR_USER_NOT_LOGGED_IN},
    {0x671C, CKR_DEVICE_MEMORY},
    {0x671E, CKR_PIN_INVALID},
    {0x671F, CKR_PIN_EXPIRED},
};

// The kind goes before the number, which makes two bytes wherever a command names a key this way.
std::array<uint8_t, 2> BytesOf(KeyReference key)
{
    return {static_cast<uint8_t>(key.kind), key.number};
}

template <class Value>
Bytes WithP2(ByteView header, Value p2)
{
    return Concat({header, Byte(p2)});
}

// In a short command an Le of 0 asks for up to 256 bytes, so the default takes whatever the card
// has to say.
Bytes WithLe(ByteView command, size_t le = 0)
{
    return Concat({command, Byte(le)});
}

// Command, held to what the protected channel can carry.
Bytes FittingCommand(ByteView header, std::initializer_list<ByteView> data)
{
    const Bytes body = Concat(data);
    // Counts the data without the header. Exactly 250 bytes pass, and 251 raise before anything is
    // sent.
    Require(body.size() <= kMaxCommandData, CKR_DATA_LEN_RANGE);
    return Command(header, {body});
}

Bytes PinCommand(ByteView header, PinReference reference, ByteView pin)
{
    // An SO PIN has to arrive here at its full fixed length; the other PINs may be shorter, and
    // their length goes along in the command.
    if (reference == PinReference::So)
        Assert(pin.size() == MAX_PIN_LEN, "pinSize == MAX_PIN_LEN");
    return FittingCommand(header, {Byte(reference), Byte(pin.size()), pin});
}

[[noreturn]] void RefuseUserType(CK_USER_TYPE userType)
{
    Log("%s: Invalid user type: %d\n", userType);
    Raise(CKR_USER_TYPE_INVALID);
}

// Calls `function` with the offset and the length of each piece of a transfer.
template <class Function>
void ForEachChunk(size_t length, Function&& function)
{
    // A length of 500 gives pieces of 240, 240 and 20 at offsets 0, 240 and 480. A length of 0
    // gives no call at all, so an empty transfer sends no command.
    for (size_t offset = 0; offset < length; offset += kChunkSize)
        function(offset, std::min(kChunkSize, length - offset));
}

Apdu::FileInfo ReadFileInfo(ByteReader& record)
{
    // Braces evaluate their initializers from left to right, so the reads follow the order of the
    // record. The reader is taken by reference and is left at the start of the next record.
    return {.type = record.ReadByte(), .access = record.ReadBigEndian16(), .size = record.ReadBigEndian16()};
}

PinState ReadPinState(ByteReader record)
{
    return {.initialized = record.ReadByte(), .maxTries = record.ReadByte(), .failedTries = record.ReadByte()};
}

void CheckAppletInfoSize(ByteView info)
{
    if (info.size() != TokenInfo::kSize) {
        Log("%s: Applet info size is different. readden: %d, initial: %d\n", info.size(), TokenInfo::kSize);
        Raise(CKR_GENERAL_ERROR);
    }
}

bool SelectByName(SCSender& sender)
{
    Bytes response;
    // Goes straight to the sender, outside the protected channel, and gives a refusal back as
    // false instead of raising.
    const StatusWord status = sender.Transmit(kSelectApplet, response, false);
    Log("%s: Ferrox2Apdu select applet result: 0x%X\n", status);
    return status == kSwSuccess;
}

} // namespace

TokenInfo TokenInfo::Parse(ByteView record)
{
    Require(record.size() == kSize, CKR_GENERAL_ERROR);
    // Starts a new reader for each field, so the offsets count from the start of the record and do
    // not depend on one another. Bytes 3 to 5 and byte 20 are left unread.
    const auto at = [&](size_t offset) { return ByteReader(record, CKR_GENERAL_ERROR).Skip(offset); };
    return {
        .version = ToBytes(at(0).Read(3)),
        .freeMemory = at(6).ReadBigEndian32(),
        .flag10 = at(10).ReadByte(),
        .userPin = ReadPinState(at(11)),
        .userSignPin = ReadPinState(at(14)),
        .puk = ReadPinState(at(17)),
        .userPinPolicy = at(21).ReadByte(),
        .userSignPinPolicy = at(22).ReadByte(),
        .channelState = at(23).ReadByte(),
        .serialNumber = ToBytes(at(24).ReadRest()),
    };
}

Apdu::TemporaryFile::~TemporaryFile()
{
    // An empty path means that there is nothing to delete.
    if (m_Path.IsEmpty())
        return;
    InDestructor([&] {
        // DeleteFile takes no path and removes what is selected, so the file has to be selected
        // first; otherwise something else could be deleted.
        m_Apdu.SelectPath(m_Path.GetBytes());
        m_Apdu.DeleteFile();
    });
}

Apdu::Apdu(std::shared_ptr<SCSender> sender, std::shared_ptr<ProtectedChannel> channel,
           std::shared_ptr<LoginState> loginState)
    : AppletApdu(std::move(sender), kSwSuccess, true), m_pChannel(std::move(channel)),
      m_pLoginState(std::move(loginState))
{
}

bool Apdu::IsAppletPresent(const std::shared_ptr<SCSender>& sender)
{
    return SelectByName(*sender);
}

AppletObjectID Apdu::MakeObjectPath(uint16_t fileId)
{
    return AppletObjectID::MakeChild(BigEndian16(kObjectDirectory), fileId);
}

uint16_t Apdu::GetAccessMask(CK_USER_TYPE userType, bool isPrivate)
{
    if (!isPrivate || userType == kNobody)
        return kPublicAccess;
    // An unexpected user type raises instead of falling through to the user's mask.
    Require(userType == CKU_SO || userType == CKU_USER, CKR_USER_TYPE_INVALID);
    return userType == CKU_SO ? kSoAccess : kUserAccess;
}

// Selecting the applet anew would end the login, so it is first asked whether it is still there.
void Apdu::Select()
{
    // With the channel active the applet is never selected by name here: SelectInsideChannel
    // either finds it in place or gives up the channel and raises.
    if (m_pChannel->IsActive()) {
        SelectInsideChannel();
    } else if (!Attempt([&] { CheckAppletInfoSize(ReadProperty(TokenProperty::Info)); })) {
        Require(SelectByName(GetSender()), CKR_TOKEN_NOT_RECOGNIZED);
        // What the card was computing is gone with the selection.
        ++m_Running;
        RecoverLogin();
    }
}

// Another applet of the card, or a reset, has ended the login that the slot still has. A PIN that the card no
// longer takes, in the login or in the channel that the login asks for, is not tried again: the call goes on with
// nobody logged in. Without that channel for any other reason, the PIN is not presented and the call fails.
void Apdu::RecoverLogin()
{
    const LoginCredentials cached = m_pLoginState->GetCredentials();
    if (cached.userType == kNobody)
        return;
    Log("%s: The applet was selected anew; logging in again\n");
    try {
        m_pChannel->OpenForLogin(cached.userType, cached.pin);
        LoginApdu(cached.userType, cached.pin);
        if (cached.userType == CKU_SO)
            AfterSoLogin();
    } catch (const Error& error) {
        // The login is dropped on every error caught here, and then the code decides. After
        // CKR_PIN_LOCKED the method returns normally with nobody logged in; after
        // CKR_DEVICE_MEMORY the error goes on to the caller.
        m_pLoginState->DropLostLogin();
        if (error.Code() != CKR_PIN_INCORRECT && error.Code() != CKR_PIN_LOCKED)
            throw;
    }
}

// Any other answer comes from a card that has lost the channel, most often because another applet was selected.
void Apdu::SelectInsideChannel()
{
    // Exchange hands back the bare status, which leaves time to abandon the channel before
    // raising.
    const Answer answer = Exchange(WithLe(WithP2(kReadProperty, TokenProperty::Info)));
    Log("%s: APDU result code: 0x%X\n", answer.status);
    if (answer.status != kSwSuccess || answer.data.size() != TokenInfo::kSize) {
        m_pChannel->Abandon();
        RaiseChannelError(CKR_GENERAL_ERROR);
    }
}

void Apdu::CheckStatusWord(StatusWord status)
{
    Log("%s: APDU result code: 0x%X\n", status);
    // This status comes from the channel and not from the applet's table, so it is dealt with
    // before the mapping.
    if (status == ProtectedChannel::kSwBadCommand)
        RaiseChannelError(CKR_GENERAL_ERROR);
    // For example, 0x6704 becomes CKR_PIN_INCORRECT, while 0x6707, which the table lacks, becomes
    // CKR_GENERAL_ERROR.
    if (status != kSwSuccess)
        Raise(MapStatusWord(kStatusWords, status).value_or(CKR_GENERAL_ERROR));
}

// The token.

Bytes Apdu::ReadProperty(TokenProperty id)
{
    return SendReceive(WithLe(WithP2(kReadProperty, id)));
}

void Apdu::WriteProperty(TokenProperty id, ByteView data)
{
    // Two properties can be written, each with a fixed length; another ID raises before a command
    // is built.
    if (id == TokenProperty::Label) {
        Assert(data.size() == MAX_LABEL_BYTE_SIZE, "data.size() == MAX_LABEL_BYTE_SIZE");
    } else if (id == TokenProperty::PukEnabled) {
        Assert(data.size() == 1, "data.size() == 1");
    } else {
        Log("%s: Cannot write property %d\n", id);
        Raise(CKR_GENERAL_ERROR);
    }
    Send(FittingCommand(WithP2(kWriteProperty, id), {data}));
}

TokenInfo Apdu::ReadTokenInfo()
{
    return TokenInfo::Parse(ReadProperty(TokenProperty::Info));
}

uint32_t Apdu::GetFreeMemory()
{
    return ReadTokenInfo().freeMemory;
}

Bytes Apdu::GetChecksum(ByteView challenge)
{
    Assert(!challenge.empty() && challenge.size() < 256, "ivSize > 0 && ivSize < 256");
    return SendReceive(WithLe(FittingCommand(kGetChecksum, {challenge}), CHECK_SUM_SIZE));
}

void Apdu::FormatToken()
{
    Send(kFormatToken);
}

bool Apdu::IsSecureMessagingOn()
{
    const uint8_t state = ReadTokenInfo().channelState;
    return state == 2 || state == 3;
}

bool Apdu::ProbeProtectedChannel()
{
    // Reads a property just for its status. An answer other than 0x671A counts as true, other
    // errors included, so true does not mean that the read succeeded.
    return SendNoCheck(WithLe(WithP2(kReadProperty, TokenProperty::Info))) != kSwChannelRequired;
}

void Apdu::CreateSmKeyPair()
{
    Send(FittingCommand(kCreateSmKeyPair, {Byte(KA_Gost3410_2001), kParameterSet}));
}

// PINs.

void Apdu::LoginApdu(CK_USER_TYPE userType, ByteView pin)
{
    const LogSecretScope secret;
    // The SO has a login instruction of its own. The other three share kLogin and are told apart
    // by the reference byte: CKU_CONTEXT_SPECIFIC stands for the signing PIN and CKU_VK_USER4 for
    // the PUK.
    switch (userType) {
    case CKU_SO:
        return Send(PinCommand(kSoLogin, PinReference::So, pin));
    case CKU_USER:
        return Send(PinCommand(kLogin, PinReference::User, pin));
    case CKU_CONTEXT_SPECIFIC:
        return Send(PinCommand(kLogin, PinReference::UserSign, pin));
    case CKU_VK_USER4:
        return Send(PinCommand(kLogin, PinReference::Puk, pin));
    default:
        RefuseUserType(userType);
    }
}

void Apdu::AfterSoLogin()
{
    // LoginApdu does not send this by itself; after an SO login the caller has to, as RecoverLogin
    // does.
    Send(kAfterSoLogin);
}

void Apdu::Logout()
{
    Send(kLogout);
}

void Apdu::ChangePin(CK_USER_TYPE userType, ByteView pin, bool byOwner)
{
    const LogSecretScope secret;
    // The owner of a PIN changes it with kChangePin. Otherwise the SO sets the user's PIN and the
    // user sets the signing PIN, each with a different command. For the SO's own PIN `byOwner`
    // makes no difference.
    switch (userType) {
    case CKU_SO:
        return Send(PinCommand(kChangeSoPin, PinReference::So, pin));
    case CKU_USER:
        return Send(PinCommand(byOwner ? kChangePin : kSetPinAsSo, PinReference::User, pin));
    case CKU_CONTEXT_SPECIFIC:
        return Send(PinCommand(byOwner ? kChangePin : kSetPinAsUser, PinReference::UserSign, pin));
    default:
        RefuseUserType(userType);
    }
}

void Apdu::SetPuk(ByteView puk)
{
    const LogSecretScope secret;
    Send(PinCommand(kSetPinAsSo, PinReference::Puk, puk));
}

Bytes Apdu::GetPuk(size_t pukSize, bool replace)
{
    const LogSecretScope secret;
    // The request carries the wanted length but no PUK; the value comes back in the answer and
    // must have exactly that length.
    Bytes result =
        SendReceive(FittingCommand(replace ? kChangePin : kSetPinAsUser, {Byte(PinReference::Puk), Byte(pukSize)}));
    Require(result.size() == pukSize, CKR_GENERAL_ERROR);
    return result;
}

void Apdu::SetPinPolicy(PinPolicyType type, uint8_t policy)
{
    Send(FittingCommand(kSetPinPolicy, {Byte(type), Byte(policy)}));
}

// Files. Only a file's contents tell whether it is private, so none of them are logged.

void Apdu::SelectRoot()
{
    Send(FittingCommand(kSelectRoot, {}));
}

void Apdu::SelectPath(ByteView path, FileInfo* info)
{
    if (path.empty() || path.size() > UINT8_MAX) {
        Log("%s: Invalid path size: %d\n", path.size());
        Raise(CKR_GENERAL_ERROR);
    }
    const Bytes record = SendReceive(FittingCommand(kSelectPath, {path}));
    // The information starts after the first two bytes of the answer. Without `info` the answer is
    // not parsed, so its length is not checked either.
    if (info)
        *info = ReadFileInfo(ByteReader(record, CKR_GENERAL_ERROR).Skip(sizeof(uint16_t)));
}

void Apdu::SelectFile(uint16_t fileId)
{
    SelectPath(BigEndian16(fileId));
}

void Apdu::CreateDirectory(uint16_t dirId, uint16_t access)
{
    Send(FittingCommand(kCreateDirectory, {BigEndian16(dirId), BigEndian16(access)}));
}

Apdu::Directory Apdu::ListDirectory()
{
    Directory directory;
    Bytes records = SendReceive(WithLe(FittingCommand(kListFirst, {})));
    while (!records.empty()) {
        // A partial record means that the answer cannot be trusted to line up, so it is refused
        // before parsing.
        Require(records.size() % kDirectoryRecordSize == 0, CKR_GENERAL_ERROR);
        const size_t known = directory.size();
        uint16_t lastId = 0;
        for (ByteReader reader(records, CKR_GENERAL_ERROR); !reader.AtEnd();) {
            lastId = reader.ReadBigEndian16();
            directory[lastId] = ReadFileInfo(reader);
        }
        if (lastId == kEndOfListing)
            break;
        // A listing that brings nothing new would go on for ever.
        Require(directory.size() > known, CKR_GENERAL_ERROR);
        // The listing goes on from the last ID received. An answer of 21 bytes holds three
        // records, and the ID of the third is what the next request carries.
        records = SendReceive(WithLe(FittingCommand(kListNext, {BigEndian16(lastId)})));
    }
    return directory;
}

uint16_t Apdu::FindFreeFileId()
{
    // The object directory stays selected when this returns. The ID found is not reserved on the
    // card.
    SelectFile(kObjectDirectory);
    const Directory directory = ListDirectory();
    Require(directory.size() < kMaxDirectoryEntries, CKR_DEVICE_MEMORY);
    // Returns the lowest gap: with files 1, 2 and 4 present the answer is 3. IDs end at 240, so
    // the search can fail although the directory has fewer than 256 entries.
    for (uint16_t fileId = 1; fileId <= kMaxFileId; ++fileId) {
        if (!directory.contains(fileId))
            return fileId;
    }
    Raise(CKR_DEVICE_MEMORY);
}

void Apdu::StoreFile(uint16_t fileId, uint16_t access, ByteView contents)
{
    // The file is created by its size alone and gets its ID and access mask at the end. If writing
    // fails, the ID has not been given to it yet. The directory has to be selected again before
    // SetFileInfo.
    CreateFile(contents.size());
    WriteFile(WriteMode::NewFile, contents);
    SelectFile(kObjectDirectory);
    SetFileInfo(fileId, access);
}

void Apdu::CreateFile(size_t size)
{
    // Checked before the size is squeezed into the two bytes of the command.
    Require(size <= kMaxFileSize, CKR_DEVICE_MEMORY);
    Send(FittingCommand(kCreateFile, {BigEndian16(size)}));
}

void Apdu::SetFileInfo(uint16_t fileId, uint16_t access)
{
    Send(FittingCommand(kSetFileInfo, {BigEndian16(fileId), BigEndian16(access)}));
}

void Apdu::WriteFile(WriteMode mode, ByteView data)
{
    const LogSecretScope secret;
    // Each piece is a command of its own, so a failure half-way leaves the earlier pieces written.
    ForEachChunk(data.size(), [&](size_t offset, size_t size) {
        Send(FittingCommand(WithP2(kWriteFile, mode),
                            {BigEndian16(offset), BigEndian16(size), data.subspan(offset, size)}));
    });
}

Bytes Apdu::ReadFile(size_t offset, size_t length)
{
    const LogSecretScope secret;
    Bytes contents;
    // `done` counts from the start of this read, not of the file: offset 100 and length 300 ask
    // for 240 bytes at 100 and then 60 at 340. A short piece raises, so the caller never gets
    // partial contents.
    ForEachChunk(length, [&](size_t done, size_t size) {
        const Bytes chunk =
            SendReceive(WithLe(FittingCommand(kReadFile, {BigEndian16(offset + done), BigEndian16(size)})));
        Require(chunk.size() == size, CKR_GENERAL_ERROR);
        Append(contents, chunk);
    });
    return contents;
}

void Apdu::DeleteFile()
{
    // Acts on the current selection, so the caller must have selected the file.
    Send(kDeleteFile);
}

void Apdu::FileAction(uint8_t action)
{
    Send(FittingCommand(kFileAction, {Byte(action)}));
}

// Keys.

uint8_t Apdu::ReceiveKeyNumber(ByteView command)
{
    const Bytes answer = SendReceive(command);
    // The single byte is the number by which later commands name the key.
    Require(answer.size() == 1, CKR_GENERAL_ERROR);
    return answer.front();
}

uint8_t Apdu::ImportPublicKey(KeyAlgorithm algorithm, ByteView value)
{
    Assert(value.size() == GOST_PUBLIC_KEY_SIZE, "value.size() == GOST_PUBLIC_KEY_SIZE");
    // The key is turned into the card's byte order here and turned back in ReadPublicKey, so
    // callers deal with one form.
    return ReceiveKeyNumber(
        WithLe(FittingCommand(kImportPublicKey, {Byte(algorithm), kParameterSet, ReversePublicKey(value)}), 1));
}

uint8_t Apdu::ImportSecretKey(ByteView value)
{
    Assert(value.size() == GOST_SECRET_KEY_SIZE, "value.size() == GOST_SECRET_KEY_SIZE");
    const LogSecretScope secret;
    return ReceiveKeyNumber(FittingCommand(kImportSecretKey, {value}));
}

uint8_t Apdu::GenerateSecretKey(Bytes& value)
{
    const LogSecretScope secret;
    const Bytes answer = SendReceive(WithLe(kGenerateSecretKey));
    // The key number comes first and the secret after it. The size is checked before `value` is
    // assigned, so a malformed answer leaves the caller's buffer as it was.
    Require(answer.size() == 1 + GOST_SECRET_KEY_SIZE, CKR_GENERAL_ERROR);
    value = ToBytes(ByteView(answer).last(GOST_SECRET_KEY_SIZE));
    return answer.front();
}

uint8_t Apdu::GenerateKeyPair(KeyAlgorithm algorithm, bool alwaysAuthenticate)
{
    return ReceiveKeyNumber(
        WithLe(FittingCommand(kGenerateKeyPair, {Byte(algorithm), kParameterSet, Byte(alwaysAuthenticate)})));
}

void Apdu::DeleteKey(KeyReference key)
{
    Send(FittingCommand(kDeleteKey, {BytesOf(key)}));
}

Bytes Apdu::ReadPublicKey(KeyReference key)
{
    const Bytes answer = SendReceive(WithLe(FittingCommand(kReadPublicKey, {BytesOf(key)})));
    Require(answer.size() == GOST_PUBLIC_KEY_SIZE, CKR_GENERAL_ERROR);
    return ReversePublicKey(answer);
}

Bytes Apdu::WrapKey(uint8_t ownKeyNumber, KeyReference peer)
{
    return SendReceive(WithLe(FittingCommand(kWrapKey, {Byte(ownKeyNumber), BytesOf(peer), kParameterSet})));
}

void Apdu::UnwrapKey(uint8_t ownKeyNumber, KeyReference peer, ByteView wrapped)
{
    // The reference, the key numbers and the parameter set add 4 bytes, so the command carries 48
    // bytes of data.
    Assert(wrapped.size() == kWrappedKeySize, "wrapped.size() == 44");
    Send(FittingCommand(kUnwrapKey, {Byte(ownKeyNumber), BytesOf(peer), kParameterSet, wrapped}));
}

Bytes Apdu::DeriveKey(uint8_t ownKeyNumber, KeyReference peer, ByteView ukm)
{
    const LogSecretScope secret;
    Bytes result = SendReceive(FittingCommand(kDeriveKey, {Byte(ownKeyNumber), BytesOf(peer), ukm}));
    Require(result.size() == GOST_SECRET_KEY_SIZE, CKR_GENERAL_ERROR);
    return result;
}

// Cryptography. Digests are hidden like cipher data, because key derivations pass their secrets through them.

Bytes Apdu::Sign(uint8_t keyNumber, ByteView pin, ByteView hash)
{
    // The command is hidden from the log only when it carries a PIN.
    const LogSecretScope secret(!pin.empty());
    // P2 is 1 when a hash is sent and 0 when it is empty. The PIN is preceded by its length, so
    // without a PIN a zero byte stands in its place and the hash follows directly.
    const Bytes signature = SendReceive(
        WithLe(FittingCommand(WithP2(kSign, !hash.empty()), {Byte(keyNumber), Byte(pin.size()), pin, Reversed(hash)})));
    Require(signature.size() == GOST_SIGNATURE_SIZE, CKR_GENERAL_ERROR);
    // The card keeps the two halves of a signature in the opposite order. Verify makes the same
    // exchange on the way in, so a signature from here can be passed to it unchanged.
    return ExchangeHalves(signature);
}

void Apdu::Verify(KeyReference key, ByteView signature, ByteView hash)
{
    Send(FittingCommand(WithP2(kVerify, !hash.empty()), {BytesOf(key), ExchangeHalves(signature), Reversed(hash)}));
}

// Even a start that fails may have ended what was running.
Apdu::Ticket Apdu::Start(ByteView command)
{
    ++m_Running;
    Send(command);
    return m_Running;
}

void Apdu::RequireRunning(Ticket ticket) const
{
    // If a digest holds ticket 5 and a cipher then starts, the counter stands at 6 and the digest
    // is refused here. Without this check its next piece would go into the other computation.
    // Selecting the applet anew makes tickets stale in the same way.
    if (ticket != m_Running) {
        Log("%s: Another operation has taken over the card's hash or cipher\n");
        Raise(CKR_FUNCTION_FAILED);
    }
}

void Apdu::Stream(ByteView header, ByteView data)
{
    const LogSecretScope secret;
    // Pieces share one header and carry no offset, so they must reach the card in order. Empty
    // data sends nothing.
    ForEachChunk(data.size(),
                 [&](size_t offset, size_t size) { Send(FittingCommand(header, {data.subspan(offset, size)})); });
}

Apdu::Ticket Apdu::DigestInit(DigestAlgorithm algorithm)
{
    return Start(WithP2(kDigestInit, algorithm));
}

void Apdu::DigestUpdate(ByteView data)
{
    // Takes no ticket and checks none: the data goes to whatever the card is running, so the
    // caller has to use RequireRunning first. The same holds for the other update and final
    // methods.
    Stream(kDigestUpdate, data);
}

Bytes Apdu::DigestFinal()
{
    const LogSecretScope secret;
    // The card's digest is reversed for the caller, and Sign and Verify reverse a hash again
    // before sending it.
    return Reversed(SendReceive(WithLe(kDigestFinal)));
}

Apdu::Ticket Apdu::HmacInit(DigestAlgorithm algorithm, uint8_t keyNumber)
{
    // The key is named by its number on the card, so its value does not travel with the command.
    return Start(FittingCommand(WithP2(kHmacInit, algorithm), {Byte(keyNumber)}));
}

void Apdu::HmacUpdate(ByteView data)
{
    Stream(kHmacUpdate, data);
}

Bytes Apdu::HmacFinal()
{
    const LogSecretScope secret;
    // Handed on in the order in which the card sends it, unlike the digest.
    return SendReceive(WithLe(kHmacFinal));
}

Apdu::Ticket Apdu::CipherInit(CipherOperation operation, ByteView iv)
{
    const Bytes header = WithP2(kCipherInit, operation);
    // A MAC takes neither a mode nor an initialization vector, so `iv` is ignored here and may be
    // empty.
    if (operation == CipherOperation::Mac)
        return Start(FittingCommand(header, {kParameterSet}));
    Assert(iv.size() == GOST_IV_SIZE, "iv.size() == 8");
    return Start(FittingCommand(header, {kParameterSet, kCipherMode, iv}));
}

Bytes Apdu::CipherUpdate(ByteView data)
{
    const LogSecretScope secret;
    Bytes output;
    // Room for one block beyond the input spares a reallocation if the card returns more than it
    // was just given; the result does not depend on it.
    output.reserve(data.size() + GOST_IV_SIZE);
    ForEachChunk(data.size(), [&](size_t offset, size_t size) {
        // What comes back is appended at whatever length it has, so callers must go by the size of
        // the output and not by that of the input.
        Append(output, SendReceive(WithLe(FittingCommand(kCipherUpdate, {data.subspan(offset, size)}))));
    });
    return output;
}

Bytes Apdu::CipherFinal()
{
    const LogSecretScope secret;
    return SendReceive(WithLe(kCipherFinal));
}

Bytes Apdu::GetRandom()
{
    const LogSecretScope secret;
    Bytes result = SendReceive(WithLe(kGetRandom));
    // One call gives exactly one chunk of fixed size; whoever needs more has to call again.
    Require(result.size() == RANDOM_CHUNK_SIZE, CKR_GENERAL_ERROR);
    return result;
}

} // namespace vk::FX2
