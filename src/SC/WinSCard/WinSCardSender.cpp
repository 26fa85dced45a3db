#include "SC/WinSCard/WinSCardSender.h"

#include <algorithm>

namespace vk {

namespace {

constexpr size_t kReceiveBufferSize = 32768;
constexpr size_t kStatusSize = 2;
constexpr size_t kHeaderSize = 4;
constexpr size_t kDataOffset = 5;
// Far more than the longest answer takes, even in small pieces.
constexpr int kMaxResponsePieces = 1024;

constexpr ByteView kGetResponse = "00 C0 00 00"_hex;

constexpr uint8_t kSw1MoreData = 0x61;
constexpr uint8_t kSw1WrongLe = 0x6C;
constexpr uint8_t kSw1BadInstruction = 0x6D;
constexpr uint8_t kSw1BadClass = 0x6E;

// Both are for answers that have been checked to hold a status word.
uint8_t& Sw1(Bytes& answer)
{
    return answer[answer.size() - kStatusSize];
}

uint8_t Sw2(const Bytes& answer)
{
    return answer.back();
}

// Whether the command is a header, Lc, that many bytes (at least one) and `trailing` more.
bool HasShortBody(ByteView command, size_t trailing)
{
    return command.size() > kDataOffset + trailing && command.size() == kDataOffset + command[kHeaderSize] + trailing;
}

// The applets report their own errors in SW2 of 6Dxx and 6Exx; the drivers know them as 00xx and 01xx.
void RewriteAppletError(Bytes& answer)
{
    if (Sw2(answer) == 0)
        return;
    if (Sw1(answer) == kSw1BadInstruction)
        Sw1(answer) = 0x00;
    else if (Sw1(answer) == kSw1BadClass)
        Sw1(answer) = 0x01;
}

void RequireStatusWord(const Bytes& answer, LogFormat complaint)
{
    if (answer.size() < kStatusSize) {
        Log(complaint);
        Raise(CKR_FUNCTION_FAILED, complaint.position);
    }
}

} // namespace

WinSCardSender::WinSCardSender(const std::shared_ptr<SCManager>& manager, const std::string& readerName)
    : SCSender(readerName), m_pSCManager(std::dynamic_pointer_cast<WinSCardManager>(manager))
{
    Assert(m_pSCManager, "m_pSCManager");
    m_Card = m_pSCManager->Connect(readerName);
    const std::optional<uint32_t> state = WinSCardManager::ReadState(m_Card, readerName);
    if (!state) {
        WinSCardManager::Disconnect(m_Card);
        Raise(CKR_GENERAL_ERROR);
    }
    m_ReaderState = *state;
    m_T1 = m_Card.protocol == SCARD_PROTOCOL_T1;
}

WinSCardSender::~WinSCardSender()
{
    WinSCardManager::Disconnect(m_Card);
}

void WinSCardSender::DoBeginTransaction()
{
    LONG result = BeginAndCheckStatus();
    // An enclosing transaction has lost its hold on the card and its selected applet, and must fail, not go on.
    if (result != SCARD_S_SUCCESS && m_Transactions == 0)
        result = RecoverAndBegin(result);
    if (result != SCARD_S_SUCCESS) {
        Log("%s: BeginTransaction final error: 0x%X\n", result);
        Raise(CKR_GENERAL_ERROR);
    }
    ++m_Transactions;
    m_T1 = m_Card.protocol == SCARD_PROTOCOL_T1;
}

LONG WinSCardSender::RecoverAndBegin(LONG result)
{
    if (pcsc::IsServiceLost(result)) {
        // The handle died with the service, as it does when another user logs on.
        Log("%s: Win7 switch user workaround. Error code: 0x%x\n", result);
        result = ConnectAndBegin(result);
        Log("%s: SCardBeginTransaction second call result = 0x%X\n", result);
    }
    if (NeedsReconnect(result))
        result = ReconnectAndBegin();
    if (result == pcsc::kBadHandle || m_Card.handle == 0) {
        Log("%s: make new card connection & transaction...\n");
        WinSCardManager::Disconnect(m_Card);
        result = ConnectAndBegin(result);
        Log("%s: new transaction call result = 0x%X\n", result);
    }
    return result;
}

// The service may grant a transaction on a card that has been reset or removed; its status tells.
LONG WinSCardSender::BeginAndCheckStatus()
{
    LONG result = SCardBeginTransaction(m_Card.handle);
    Log("%s: DoBeginTransaction() result = 0x%X\n", result);
    if (result != SCARD_S_SUCCESS)
        return result;

    std::string name(std::max<size_t>(128, GetReaderName().size() + 2), '\0');
    BYTE atr[128];
    auto nameLength = static_cast<DWORD>(name.size());
    DWORD atrLength = sizeof atr;
    DWORD state = 0;
    DWORD protocol = 0;
    result = SCardStatusA(m_Card.handle, name.data(), &nameLength, &state, &protocol, atr, &atrLength);
    if (result == SCARD_S_SUCCESS)
        m_Card.protocol = protocol;
    else
        SCardEndTransaction(m_Card.handle, SCARD_LEAVE_CARD); // or the card would stay closed to everybody else
    return result;
}

LONG WinSCardSender::ReconnectAndBegin()
{
    Log("%s: Reconnect card...\n");
    LONG result = Reconnect();
    if (result != SCARD_S_SUCCESS) {
        Log("%s: SCardReconnect failed with error code = 0x%X\n", result);
        return result;
    }
    result = SCardBeginTransaction(m_Card.handle);
    Log("%s: SCardBeginTransaction second call result = 0x%X\n", result);
    return result;
}

// Without a new connection, `failure` stands.
LONG WinSCardSender::ConnectAndBegin(LONG failure)
{
    try {
        m_Card = m_pSCManager->Connect(GetReaderName());
    } catch (const Error&) {
        return failure;
    }
    NotifyNewConnection();
    const LONG result = ConfirmCard();
    return result == SCARD_S_SUCCESS ? SCardBeginTransaction(m_Card.handle) : result;
}

LONG WinSCardSender::Reconnect()
{
    DWORD protocol = 0;
    const LONG result =
        SCardReconnect(m_Card.handle, SCARD_SHARE_SHARED, pcsc::kAnyProtocol, SCARD_LEAVE_CARD, &protocol);
    if (result != SCARD_S_SUCCESS)
        return result;
    m_Card.protocol = protocol;
    m_T1 = protocol == SCARD_PROTOCOL_T1;
    return ConfirmCard();
}

// Connecting and reconnecting both reach whatever card is in the reader now, perhaps before the watcher knows of it.
LONG WinSCardSender::ConfirmCard()
{
    const std::optional<uint32_t> state = WinSCardManager::ReadState(m_Card, GetReaderName());
    if (state && !m_pSCManager->HasCardMoved(m_ReaderState, *state))
        return SCARD_S_SUCCESS;
    Log("%s: The card in reader %s may have been changed\n", GetReaderName());
    WinSCardManager::Disconnect(m_Card);
    return SCARD_W_REMOVED_CARD;
}

void WinSCardSender::DoEndTransaction()
{
    --m_Transactions;
    LONG result = SCardEndTransaction(m_Card.handle, SCARD_LEAVE_CARD);
    if (result == SCARD_W_RESET_CARD && m_Transactions == 0) {
        Log("%s: SCardEndTransaction failed with SCARD_W_RESET_CARD - reconnecting...\n");
        result = Reconnect();
    }
    if (result != SCARD_S_SUCCESS)
        Log("%s: SCardEndTransaction failed, error code = %.08X\n", result);
}

StatusWord WinSCardSender::DoTransmit(ByteView command, Bytes& response, bool raw)
{
    const auto lock = Lock();
    Bytes apdu = ToBytes(command);
    Assert(!apdu.empty(), "!command.empty()");
    NormalizeApdu(apdu, raw);
    // T=0 has no room for Le behind data.
    if (!IsT1() && HasShortBody(apdu, 1))
        apdu.pop_back();

    Bytes answer = Send(apdu);
    if (Sw1(answer) == kSw1WrongLe)
        answer = Resend(std::move(apdu), Sw2(answer));
    if (!raw) {
        answer = CollectResponse(std::move(answer));
        RewriteAppletError(answer);
    }
    response = std::move(answer);
    return StatusWord{Sw1(response)} << 8 | Sw2(response);
}

LONG WinSCardSender::Exchange(ByteView command, Bytes& answer, const char* commandLabel, const char* answerLabel)
{
    LogHexDump(commandLabel, command);
    BYTE buffer[kReceiveBufferSize];
    DWORD length = sizeof buffer;
    const LONG result = SCardTransmit(m_Card.handle, IsT1() ? SCARD_PCI_T1 : SCARD_PCI_T0, command.data(),
                                      static_cast<DWORD>(command.size()), nullptr, buffer, &length);
    const MutableByteView received(buffer, std::min<size_t>(length, sizeof buffer));
    const ScopeExit wipe([&] { WipeMemory(received.data(), received.size()); });
    if (result == SCARD_S_SUCCESS) {
        answer = ToBytes(received);
        LogHexDump(answerLabel, answer);
    }
    return result;
}

Bytes WinSCardSender::Send(ByteView command)
{
    Bytes answer;
    if (const LONG result = Exchange(command, answer, "C-APDU", "R-APDU"); result != SCARD_S_SUCCESS) {
        Log("%s: SCardTransmit result: 0x%X\n", result);
        Log("%s: SCardTransmit error: %.08X\n", result);
        Raise(CKR_FUNCTION_FAILED);
    }
    RequireStatusWord(answer, "%s: Response buffer too small\n");
    return answer;
}

Bytes WinSCardSender::Resend(Bytes command, uint8_t expectedLength)
{
    if (command.size() == kHeaderSize || HasShortBody(command, 0))
        command.push_back(expectedLength);
    else
        command.back() = expectedLength;

    Bytes answer;
    const LONG result = Exchange(command, answer, "C-APDU after 6Cxx", "R-APDU after 6Cxx");
    if (result != SCARD_S_SUCCESS) {
        Log("%s: SCardTransmit result: 0x%X\n", result);
        Raise(CKR_FUNCTION_FAILED);
    }
    RequireStatusWord(answer, "%s: Response buffer too small\n");
    return answer;
}

// Fetches whatever the card holds back behind 61xx.
Bytes WinSCardSender::CollectResponse(Bytes answer)
{
    for (int pieces = 0; Sw1(answer) == kSw1MoreData; ++pieces) {
        if (pieces == kMaxResponsePieces) {
            Log("%s: The card's response does not end\n");
            Raise(CKR_FUNCTION_FAILED);
        }
        const uint8_t waiting[] = {Sw2(answer)};
        Bytes piece;
        const LONG result = Exchange(Concat({kGetResponse, waiting}), piece, "C-APDU", "R-APDU");
        if (result != SCARD_S_SUCCESS) {
            Log("%s: Inner SCardTransmit error: %.08X\n", result);
            Raise(CKR_FUNCTION_FAILED);
        }
        RequireStatusWord(piece, "%s: Response size too small\n");
        answer.resize(answer.size() - kStatusSize);
        Append(answer, piece);
    }
    return answer;
}

Bytes WinSCardSender::GetATR()
{
    const auto lock = Lock();
    DWORD length = 0;
    if (SCardGetAttrib(m_Card.handle, pcsc::kAtrAttribute, nullptr, &length) != SCARD_S_SUCCESS || length == 0)
        return {};
    Bytes atr(length);
    if (SCardGetAttrib(m_Card.handle, pcsc::kAtrAttribute, atr.data(), &length) != SCARD_S_SUCCESS)
        return {};
    atr.resize(std::min<size_t>(length, atr.size()));
    return atr;
}

Bytes WinSCardSender::Control(uint32_t code, ByteView input)
{
    const auto lock = Lock();
    DWORD length = 0;
    const auto control = [&](MutableByteView output) {
        return SCardControl(m_Card.handle, code, input.data(), static_cast<DWORD>(input.size()), output.data(),
                            static_cast<DWORD>(output.size()), &length);
    };

    const LONG result = control({});
    if ((result != SCARD_S_SUCCESS && result != SCARD_E_INSUFFICIENT_BUFFER) || length == 0)
        return {};
    Bytes answer(length);
    if (control(answer) != SCARD_S_SUCCESS)
        return {};
    answer.resize(std::min<size_t>(length, answer.size()));
    return answer;
}

} // namespace vk
