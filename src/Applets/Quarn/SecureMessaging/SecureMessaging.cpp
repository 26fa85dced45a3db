#include "Applets/Quarn/SecureMessaging/SecureMessaging.h"

#include "Applets/AppletApdu.h"
#include "Applets/Quarn/QuarnTools.h"
#include "Tools/ByteReader.h"

namespace vk {

namespace {

// Each up to the bytes that vary.
constexpr ByteView kReadPublicData = "80 48"_hex;
constexpr ByteView kKeyAgreement = "80 86 00"_hex;
constexpr ByteView kGetResponse = "00 C0 00 00"_hex;
constexpr ByteView kSelectByAid = "00 A4 04 00"_hex;
constexpr ByteView kEndSession = "80 86 FF FF"_hex;

constexpr size_t kInsOffset = 1;
constexpr uint8_t kInsSelect = 0xA4;
constexpr uint8_t kP2CardKey = 0x80;
constexpr uint8_t kLeAll = 0x00;

constexpr StatusWord kSwSessionLost = 0x6988;
constexpr uint8_t kSw1MoreData = 0x61;
constexpr size_t kStatusWordSize = 2;
constexpr size_t kMaxMessageSize = 32768;
// More pieces than the longest answer can need.
constexpr size_t kMaxAnswerPieces = 512;

bool HasMoreData(StatusWord status)
{
    return status >> 8 == kSw1MoreData;
}

Bytes MakeGetResponse(StatusWord status)
{
    // SW2 tells how many bytes are waiting.
    return Concat({kGetResponse, Byte(status)});
}

// Replaces whatever fails in `function` by its CK_RV.
template <class Function>
uint32_t ResultOf(Function&& function) noexcept
{
    try {
        return function();
    } catch (const Error& error) {
        return static_cast<uint32_t>(error.Code());
    } catch (...) {
        return CKR_FUNCTION_FAILED;
    }
}

void LogFailure(uint32_t result, LogFormat complaint)
{
    if (result != kSwSuccess && result != CKR_OK)
        Log(complaint, result);
}

} // namespace

void SecureMessaging::setSecureMessagingMode(uint32_t mode)
{
    auto algorithm = SMAlgorithm::Create(mode);
    if (!algorithm && mode != kSecureMessagingOff) {
        Log("%s: Incorrect secure messging mode: %d\n", mode);
        Raise(CKR_GENERAL_ERROR);
    }
    m_pAlgorithm = std::move(algorithm);
    m_Mode = mode;
}

uint32_t SecureMessaging::StartSecureMessaging() noexcept
{
    return ResultOf([this] { return AgreeOnKeys(); });
}

uint32_t SecureMessaging::StopSecureMessaging() noexcept
{
    m_Active = false;
    m_Interrupted = false;
    return ResultOf([this] {
        Bytes response;
        return RawTransmit(kEndSession, response, true);
    });
}

uint32_t SecureMessaging::Resume() noexcept
{
    const uint32_t result = StartSecureMessaging();
    m_Interrupted = !m_Active;
    return result;
}

// A card that ran a session in this attach can run one again, so its command never goes plain instead.
void SecureMessaging::ResumeBeforeCommand()
{
    const StatusWord status = AgreeOnKeys();
    if (status != kSwSuccess) {
        Log("%s: Secure messaging could not be resumed: 0x%X\n", status);
        Raise(CKR_DEVICE_ERROR);
    }
    m_Interrupted = false;
}

StatusWord SecureMessaging::AgreeOnKeys()
{
    Require(m_pAlgorithm, CKR_GENERAL_ERROR);

    Bytes response;
    const Bytes readCardKey =
        Concat({kReadPublicData, Byte(m_pAlgorithm->GetCardKeyP1()), Byte(kP2CardKey), Byte(kLeAll)});
    if (const StatusWord status = RawTransmit(readCardKey, response, false); status != kSwSuccess)
        return status;

    const SMAlgorithm::Agreement agreement = m_pAlgorithm->ComputeSharedSecret(StripStatusWord(response));
    const size_t size = agreement.hostPublicValue.size();
    if (size > UINT8_MAX) {
        Log("%s: Invalid hostPublicKey size: %ld\n", size);
        Raise(CKR_DATA_INVALID);
    }
    Bytes authenticate = Concat({kKeyAgreement, Byte(m_pAlgorithm->GetKeyAgreementP2()), Byte(size)});
    Append(authenticate, agreement.hostPublicValue);
    authenticate.push_back(SMAlgorithm::kCardRandomSize);
    if (const StatusWord status = RawTransmit(authenticate, response, false); status != kSwSuccess)
        return status;

    // A card that gives no random bytes uses zeros.
    Bytes cardRandom = StripStatusWord(response);
    if (cardRandom.size() < SMAlgorithm::kCardRandomSize)
        cardRandom.assign(SMAlgorithm::kCardRandomSize, 0);

    const SMAlgorithm::SessionKeys keys = m_pAlgorithm->DeriveSessionKeys(agreement.secret, cardRandom);
    m_Crypto.SetKeys(keys.encryption, keys.mac);
    m_Active = true;
    return kSwSuccess;
}

StatusWord SecureMessaging::Transmit(ByteView command, Bytes& response, bool raw)
{
    const bool selects =
        command.size() >= kSelectByAid.size() && Equal(command.first(kSelectByAid.size()), kSelectByAid);
    if (m_Mode == kSecureMessagingOff || !IsEngaged())
        return RawTransmit(command, response, raw);
    if (selects)
        return SelectInPlain(command, response, raw);
    if (!m_Active) {
        // A selection carries no secret. Where it finds another applet selected, the selection of this one follows,
        // with which the session can come back.
        if (command.size() > kInsOffset && command[kInsOffset] == kInsSelect)
            return RawTransmit(command, response, raw);
        ResumeBeforeCommand();
    }

    const StatusWord status = TransmitProtected(command, response, raw);
    if (status != kSwSessionLost)
        return status;

    LogHexDump("Reestablishing SM after command (plain): ", command);
    LogFailure(StopSecureMessaging(), "%s: StopSecureMessaging #2 finished with error: 0x%X\n");
    LogFailure(Resume(), "%s: StartSecureMessaging #2 finished with error: 0x%X\n");
    return TransmitProtected(command, response, raw);
}

// No session outlives the selection of an applet.
StatusWord SecureMessaging::SelectInPlain(ByteView command, Bytes& response, bool raw)
{
    if (m_Active)
        LogFailure(StopSecureMessaging(), "%s: StopSecureMessaging #1 finished with error: 0x%08X\n");
    m_Interrupted = true;
    const StatusWord status = RawTransmit(command, response, raw);
    LogFailure(Resume(), "%s: StartSecureMessaging #1 finished with error: 0x%08X\n");
    return status;
}

StatusWord SecureMessaging::TransmitProtected(ByteView command, Bytes& response, bool raw)
{
    LogHexDump("Plain C-APDU", command);
    auto [next, expectsData] = Wrap(command);
    response.clear();

    for (size_t piece = 0; piece < kMaxAnswerPieces; ++piece) {
        Bytes answer;
        const StatusWord outer = RawTransmit(next, answer, true);
        const bool more = HasMoreData(outer);
        const bool bare = answer.size() <= kStatusWordSize;
        next = MakeGetResponse(outer);
        if (bare && more)
            continue;
        if (bare || (outer != kSwSuccess && !more)) {
            Append(response, answer);
            return outer;
        }

        // Only the inner status word is authenticated. The outer one has no say, except that more is to come.
        const Bytes plain = Unwrap(answer, expectsData);
        ByteReader reader(plain, CKR_FUNCTION_FAILED);
        Append(response, reader.Read(plain.size() - kStatusWordSize));
        const StatusWord inner = reader.ReadBigEndian16();
        const bool continued = more && (inner == kSwSuccess || HasMoreData(inner));
        if (continued && !raw) {
            expectsData = true;
            continue;
        }
        const StatusWord status = continued ? outer : inner;
        Append(response, BigEndian16(status));
        LogHexDump("Plain R-APDU", response);
        return status;
    }
    Raise(CKR_FUNCTION_FAILED);
}

SMEncryptDecrypt::ProtectedCommand SecureMessaging::Wrap(ByteView command)
{
    try {
        Require(command.size() <= kMaxMessageSize, CKR_FUNCTION_FAILED);
        return m_Crypto.Wrap(command);
    } catch (const Error&) {
        Log("%s: Quarn sm apdu encryption failed\n");
        AbandonCommand();
    }
}

Bytes SecureMessaging::Unwrap(ByteView answer, bool expectsData)
{
    try {
        Require(answer.size() <= kMaxMessageSize, CKR_FUNCTION_FAILED);
        return m_Crypto.Unwrap(answer, expectsData);
    } catch (const Error&) {
        Log("%s: Quarn sm apdu decryption failed\n");
        AbandonCommand();
    }
}

// The counters no longer agree, so the session is over. One garbled answer must not leave all later commands plain.
void SecureMessaging::AbandonCommand()
{
    StopSecureMessaging();
    Resume();
    Raise(CKR_FUNCTION_FAILED);
}

// An interrupted session is paused too: the other applet would refuse to resume it.
ScopedSecureMessagingPause::ScopedSecureMessagingPause(SecureMessaging& channel)
    : m_Channel(channel), m_SavedMode(channel.GetMode()), m_Restore(channel.IsEngaged())
{
    if (m_Channel.IsActive())
        m_Channel.StopSecureMessaging();
    m_Channel.m_Interrupted = false;
}

ScopedSecureMessagingPause::~ScopedSecureMessagingPause()
{
    if (!m_Restore)
        return;
    InDestructor([this] {
        m_Channel.setSecureMessagingMode(m_SavedMode);
        m_Channel.Resume();
    });
}

// A session that waits to be resumed comes back before the first protected command instead. One of the scope's own
// would end as the scope does, and leave everything after it in the clear.
ScopedSecureMessagingSession::ScopedSecureMessagingSession(SecureMessaging& channel)
    : m_Channel(channel), m_SavedMode(channel.GetMode())
{
    if (m_Channel.IsEngaged())
        return;
    for (const uint32_t mode : {kSecureMessagingEc, kSecureMessagingRsa}) {
        m_Channel.setSecureMessagingMode(mode);
        m_Restore = m_Channel.StartSecureMessaging() == kSwSuccess;
        if (m_Restore)
            return;
    }
    m_Channel.setSecureMessagingMode(m_SavedMode);
}

ScopedSecureMessagingSession::~ScopedSecureMessagingSession()
{
    if (!m_Restore)
        return;
    InDestructor([this] {
        m_Channel.StopSecureMessaging();
        m_Channel.setSecureMessagingMode(m_SavedMode);
    });
}

} // namespace vk
