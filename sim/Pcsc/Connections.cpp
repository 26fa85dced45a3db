// The SCard* functions that work on a connection to a card.
#include "sim/Pcsc/Request.h"

using namespace sim;
using namespace sim::pcsc;
using service::Call;

namespace {

DWORD ProtocolOf(const Card& card)
{
    return card.GetProtocol() == Protocol::T0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
}

// Binds the connection to the card that is in its reader now, and returns the protocol.
DWORD Attach(Request& request, Connection& connection, DWORD shareMode, DWORD protocols)
{
    const Bay& bay = *connection.bay;
    // The wait comes before the checks, so that they judge the reader as it is when the turn
    // comes.
    request.AwaitTurn(bay, connection.handle);
    Demand(bay.plugged, SCARD_E_READER_UNAVAILABLE);
    Demand(!bay.mute, SCARD_W_UNRESPONSIVE_CARD);
    Demand(bay.card != nullptr, SCARD_E_NO_SMARTCARD);
    // The caller passes a mask: T=0 is 1 and T=1 is 2, so 3 accepts either card.
    Demand((protocols & ProtocolOf(*bay.card)) != 0, SCARD_E_PROTO_MISMATCH);
    const bool exclusive = shareMode == SCARD_SHARE_EXCLUSIVE;
    for (const auto& entry : request.state.connections) {
        const Connection& other = *entry.second;
        // Only living connections to the same insertion of a card compete. The connection itself
        // is skipped because on a reconnect it is already in the table.
        if (&other != &connection && other.bay == connection.bay && other.events == bay.events && !other.context->dead)
            Demand(!exclusive && !other.exclusive, SCARD_E_SHARING_VIOLATION);
    }
    // The binding is written after the last check, so a failed reconnect leaves the connection as
    // it was. The two counts record which insertion and which reset of the card it knows.
    connection.exclusive = exclusive;
    connection.events = bay.events;
    connection.resets = bay.resets;
    request.state.Changed();
    return ProtocolOf(*bay.card);
}

// Anything but leaving the card resets it, though only if it is still the card this connection was
// bound to; one inserted later is spared. Taking over the new reset count keeps the connection in
// step with its own reset, while the others still hold the old count.
void Dispose(State& state, Connection& connection, DWORD disposition)
{
    if (disposition != SCARD_LEAVE_CARD && connection.events == connection.bay->events) {
        state.ResetCard(*connection.bay);
        connection.resets = connection.bay->resets;
    }
}

// The first check fails at once instead of waiting for a card that is already lost. The second is
// needed because the card may change during the wait.
std::shared_ptr<Connection> ReachCard(Request& request, SCARDHANDLE handle)
{
    auto connection = request.EnterConnection(handle);
    request.DemandCard(*connection);
    request.AwaitTurn(*connection->bay, handle);
    request.DemandCard(*connection);
    return connection;
}

// Keeps the reader to itself but lets go of the service, so that other readers work and the card can be pulled.
class Exchanging
{
public:
    // The caller must hold the lock. The flag is set before the lock is let go, so no other thread
    // can find the reader apparently idle in between.
    Exchanging(Request& request, Bay& bay) : m_Request(request), m_Bay(bay)
    {
        m_Bay.exchanging = true;
        m_Request.lock.unlock();
    }
    // Runs on exceptions too, so the caller has the lock again in either case. The flag is cleared
    // under the lock, and then the threads waiting for the reader are woken.
    ~Exchanging()
    {
        m_Request.lock.lock();
        m_Bay.exchanging = false;
        m_Request.state.wake.notify_all();
    }
    // A copy would take the lock a second time when destroyed.
    Exchanging(const Exchanging&) = delete;
    Exchanging& operator=(const Exchanging&) = delete;

private:
    Request& m_Request;
    Bay& m_Bay;
};

Bytes Exchange(Request& request, const Connection& connection, ByteView command)
{
    Bay& bay = *connection.bay;
    // This share keeps the card alive if it is pulled from the bay while the service is unlocked.
    const std::shared_ptr<Card> card = bay.card;
    try {
        // The guard's scope ends with the try block, so the lock is held again by the time the
        // handler below touches the state.
        const Exchanging exchanging(request, bay);
        return bay.reader->Exchange(*card, command);
    } catch (const LinkFailure& failure) {
        // If the count has moved on, the bay has changed since, and whatever card is there now
        // must stay.
        if (failure.cardRemoved && bay.events == connection.events)
            request.state.RemoveCard(bay);
        throw Failure{failure.cardRemoved ? SCARD_W_REMOVED_CARD : SCARD_E_NOT_TRANSACTED};
    }
}

} // namespace

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                  LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    return Serve(Call::Connect, [&](Request& request) {
        Demand(szReader && phCard && pdwActiveProtocol, SCARD_E_INVALID_PARAMETER);
        const auto connection = std::make_shared<Connection>();
        connection->context = request.EnterContext(hContext);
        request.DemandService();
        connection->bay = request.state.FindBay(szReader);
        Demand(connection->bay != nullptr, SCARD_E_UNKNOWN_READER);
        // Attach needs the handle to wait its turn, so the number is drawn first and is spent even
        // if Attach fails. The connection enters the table only once it is bound.
        connection->handle = ++request.state.lastHandle;
        *pdwActiveProtocol = Attach(request, *connection, dwShareMode, dwPreferredProtocols);
        *phCard = connection->handle;
        request.state.connections[connection->handle] = connection;
    });
}

// Attach does not ask whether the old binding still holds, so a connection can take up a card that
// was replaced. The initialisation comes second and therefore acts on the card just bound.
LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol)
{
    return Serve(Call::Reconnect, [&](Request& request) {
        Demand(pdwActiveProtocol != nullptr, SCARD_E_INVALID_PARAMETER);
        const auto connection = request.EnterConnection(hCard);
        *pdwActiveProtocol = Attach(request, *connection, dwShareMode, dwPreferredProtocols);
        Dispose(request.state, *connection, dwInitialization);
    });
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition)
{
    return Serve(Call::Disconnect, [&](Request& request) {
        const auto connection = request.EnterConnection(hCard);
        // The handle and any transaction it holds, however deeply nested, are given up before the
        // service is demanded, so they are gone even if that fails. The local pointer keeps the
        // connection alive for Dispose.
        request.state.connections.erase(hCard);
        if (connection->bay->owner == hCard) {
            connection->bay->owner = 0;
            connection->bay->depth = 0;
        }
        request.state.Changed();
        request.DemandService();
        Dispose(request.state, *connection, dwDisposition);
    });
}

// Transactions nest for the same handle: after two begins, the first end lowers the depth from 2
// to 1 and the reader stays owned until the second.
LONG SCardBeginTransaction(SCARDHANDLE hCard)
{
    return Serve(Call::BeginTransaction, [&](Request& request) {
        const auto connection = ReachCard(request, hCard);
        connection->bay->owner = hCard;
        ++connection->bay->depth;
    });
}

// Only the owner may end a transaction. The disposition is carried out at every level, not just at
// the outermost.
LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition)
{
    return Serve(Call::EndTransaction, [&](Request& request) {
        const auto connection = request.EnterConnection(hCard);
        request.DemandCard(*connection);
        Bay& bay = *connection->bay;
        Demand(bay.owner == hCard, SCARD_E_NOT_TRANSACTED);
        if (--bay.depth == 0)
            bay.owner = 0;
        Dispose(request.state, *connection, dwDisposition);
    });
}

// Each output is optional. For the ATR and the name it is the length pointer, not the buffer, that
// decides whether they are wanted.
LONG SCardStatus(SCARDHANDLE hCard, LPSTR mszReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState, LPDWORD pdwProtocol,
                 LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    return Serve(Call::Status, [&](Request& request) {
        const auto bay = ReachCard(request, hCard)->bay;
        if (pdwState)
            *pdwState = kCardReady;
        if (pdwProtocol)
            *pdwProtocol = ProtocolOf(*bay->card);
        if (pcbAtrLen)
            CopyOut(bay->card->Atr(), pbAtr, pcbAtrLen);
        if (pcchReaderLen)
            CopyOut(FromText(bay->name + '\0'), mszReaderName, pcchReaderLen);
    });
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   SCARD_IO_REQUEST* /*pioRecvPci*/, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength)
{
    return Serve(Call::Transmit, [&](Request& request) {
        Demand(pioSendPci && pbSendBuffer && pbRecvBuffer && pcbRecvLength, SCARD_E_INVALID_PARAMETER);
        const auto connection = ReachCard(request, hCard);
        // This has to wait until ReachCard has made sure of a card, since the protocol is read
        // from it.
        Demand(pioSendPci->dwProtocol == ProtocolOf(*connection->bay->card), SCARD_E_PROTO_MISMATCH);
        const Bytes answer = Exchange(request, *connection, {pbSendBuffer, cbSendLength});
        // A card that was pulled meanwhile gives no answer.
        Demand(connection->bay->events == connection->events, SCARD_W_REMOVED_CARD);
        CopyOut(answer, pbRecvBuffer, pcbRecvLength);
    });
}

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer, DWORD cbSendLength, LPVOID pbRecvBuffer,
                  DWORD cbRecvLength, LPDWORD lpBytesReturned)
{
    return Serve(Call::Control, [&](Request& request) {
        Demand(lpBytesReturned && (pbSendBuffer || cbSendLength == 0), SCARD_E_INVALID_PARAMETER);
        const auto bay = ReachCard(request, hCard)->bay;
        // Lasts to the end of the lambda, so the answer is also copied out with the service
        // unlocked; the lock is back before Serve regains control.
        const Exchanging exchanging(request, *bay);
        const std::optional<Bytes> answer = bay->reader->Control(
            static_cast<uint32_t>(dwControlCode), {static_cast<const uint8_t*>(pbSendBuffer), cbSendLength});
        // No value means that the reader does not know the code, which is different from a known
        // code with an empty answer.
        if (!answer)
            throw Failure{kUnknownControlCode};
        *lpBytesReturned = cbRecvLength;
        // The length goes in as the room in the buffer and comes out as the size of the answer. A
        // null buffer is then accepted only if the answer is empty.
        CopyOut(*answer, pbRecvBuffer, lpBytesReturned);
        Demand(pbRecvBuffer || answer->empty(), SCARD_E_INSUFFICIENT_BUFFER);
    });
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen)
{
    return Serve(Call::GetAttrib, [&](Request& request) {
        const auto bay = ReachCard(request, hCard)->bay;
        Demand(dwAttrId == kAtrAttribute, SCARD_E_UNSUPPORTED_FEATURE);
        CopyOut(bay->card->Atr(), pbAttr, pcbAttrLen);
    });
}
