// The SCard* functions that work on a context: the reader list and the wait for changes.
#include "sim/Pcsc/Request.h"

#include <algorithm>
#include <chrono>

using namespace sim;
using namespace sim::pcsc;
using service::Call;

namespace {

constexpr std::string_view kPnpReader = R"(\\?PnP?\Notification)";
constexpr DWORD kWatchedBits = SCARD_STATE_UNKNOWN | SCARD_STATE_EMPTY | SCARD_STATE_PRESENT | SCARD_STATE_MUTE |
                               SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE;

DWORD StateWord(const State& state, const Bay& bay)
{
    DWORD word = DWORD{bay.events} << 16 | (bay.HasCard() ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY);
    if (bay.mute)
        word |= SCARD_STATE_MUTE;
    for (const auto& entry : state.connections) {
        const Connection& connection = *entry.second;
        if (connection.bay.get() == &bay && connection.events == bay.events && !connection.context->dead)
            word |= connection.exclusive ? SCARD_STATE_EXCLUSIVE : SCARD_STATE_INUSE;
    }
    return word;
}

bool UpdatePnpEntry(const State& state, SCARD_READERSTATE& entry, size_t readersAtStart)
{
    const size_t readers = state.bays.size();
    entry.dwEventState = kPnpCarriesCount ? static_cast<DWORD>(readers << 16) : 0;
    return readers != (kPnpCarriesCount ? entry.dwCurrentState >> 16 : readersAtStart);
}

bool UpdateReaderEntry(const State& state, SCARD_READERSTATE& entry)
{
    const auto bay = state.FindBay(entry.szReader);
    entry.dwEventState = bay ? StateWord(state, *bay) : kVanishedReader;
    const Bytes atr = bay && bay->card ? bay->card->Atr() : Bytes();
    entry.cbAtr = static_cast<DWORD>(std::min(atr.size(), sizeof entry.rgbAtr));
    std::copy_n(atr.begin(), entry.cbAtr, entry.rgbAtr);

    // A caller who passes no event counter is not told that it moved.
    const DWORD difference = entry.dwCurrentState ^ entry.dwEventState;
    return (difference & kWatchedBits) != 0 || (entry.dwCurrentState >> 16 != 0 && difference >> 16 != 0);
}

bool UpdateEntries(const State& state, std::span<SCARD_READERSTATE> entries, size_t readersAtStart)
{
    bool anyChanged = false;
    for (SCARD_READERSTATE& entry : entries) {
        if (entry.dwCurrentState & SCARD_STATE_IGNORE) {
            entry.dwEventState = SCARD_STATE_IGNORE;
        } else if (entry.szReader == kPnpReader ? UpdatePnpEntry(state, entry, readersAtStart)
                                                : UpdateReaderEntry(state, entry)) {
            entry.dwEventState |= SCARD_STATE_CHANGED;
            anyChanged = true;
        }
    }
    return anyChanged;
}

bool WatchesEveryReader(const State& state, std::span<const SCARD_READERSTATE> entries)
{
    return std::ranges::all_of(state.bays, [&](const auto& bay) {
        return std::ranges::any_of(entries, [&](const auto& entry) { return bay->name == entry.szReader; });
    });
}

// Marks a context as waiting, which is when a cancel reaches it.
class Waiting
{
public:
    Waiting(State& state, Context& context) : m_State(state), m_Context(context) { ++m_Context.waits; }
    ~Waiting()
    {
        if (--m_Context.waits == 0)
            m_Context.cancelled = false;
        if (m_Slept)
            m_State.watchedVersion = 0;
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    void AnnounceSleep()
    {
        m_Slept = true;
        if (std::exchange(m_State.watchedVersion, m_State.version) != m_State.version)
            m_State.wake.notify_all();
    }

private:
    State& m_State;
    Context& m_Context;
    bool m_Slept = false;
};

} // namespace

LONG SCardEstablishContext(DWORD /*dwScope*/, LPCVOID /*pvReserved1*/, LPCVOID /*pvReserved2*/,
                           LPSCARDCONTEXT phContext)
{
    return Serve(Call::EstablishContext, [&](Request& request) {
        Demand(phContext != nullptr, SCARD_E_INVALID_PARAMETER);
        Demand(request.state.running, SCARD_E_NO_SERVICE);
        *phContext = ++request.state.lastHandle;
        request.state.contexts[*phContext] = std::make_shared<Context>();
    });
}

LONG SCardReleaseContext(SCARDCONTEXT hContext)
{
    return Serve(Call::ReleaseContext, [&](Request& request) {
        State& state = request.state;
        const auto context = request.EnterContext(hContext);
        for (const auto& bay : state.bays) {
            const auto owner = state.connections.find(bay->owner);
            if (owner != state.connections.end() && owner->second->context == context) {
                bay->owner = 0;
                bay->depth = 0;
            }
        }
        std::erase_if(state.connections, [&](const auto& entry) { return entry.second->context == context; });
        state.contexts.erase(hContext);
        context->released = true;
        state.Changed();
    });
}

LONG SCardIsValidContext(SCARDCONTEXT hContext)
{
    return Serve(Call::IsValidContext, [&](Request& request) {
        Demand(!request.FindContext(hContext)->dead || kDeadContextLooksValid, kBadHandle);
    });
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR /*mszGroups*/, LPSTR mszReaders, LPDWORD pcchReaders)
{
    return Serve(Call::ListReaders, [&](Request& request) {
        request.EnterContext(hContext);
        request.DemandService();
        Demand(!request.state.bays.empty(), SCARD_E_NO_READERS_AVAILABLE);
        std::string names;
        for (const auto& bay : request.state.bays)
            names += bay->name + '\0';
        CopyOut(FromText(names + '\0'), mszReaders, pcchReaders);
    });
}

LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates, DWORD cReaders)
{
    return Serve(Call::GetStatusChange, [&](Request& request) {
        State& state = request.state;
        const auto context = request.EnterContext(hContext);
        request.DemandService();
        const std::span entries(rgReaderStates, cReaders);
        for (const SCARD_READERSTATE& entry : entries) {
            Demand(entry.szReader != nullptr, SCARD_E_INVALID_VALUE);
            Demand(!kWaitRefusesUnknownReader || entry.szReader == kPnpReader || state.FindBay(entry.szReader),
                   SCARD_E_UNKNOWN_READER);
        }

        const size_t readersAtStart = state.bays.size();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeout);
        for (Waiting waiting(state, *context);;) {
            Demand(!context->cancelled, SCARD_E_CANCELLED);
            if (entries.empty() || UpdateEntries(state, entries, readersAtStart))
                return;
            Demand(std::chrono::steady_clock::now() < deadline, SCARD_E_TIMEOUT);
            // Without a count in the PnP entry, a reader plugged in just before the wait is still ahead of the caller.
            if (WatchesEveryReader(state, entries))
                waiting.AnnounceSleep();
            const uint64_t seen = state.version;
            state.wake.wait_until(request.lock, deadline, [&] { return state.version != seen; });
            request.DemandService();
            if (state.plans[Call::GetStatusChange].skip == 0)
                request.FailIfPlanned();
        }
    });
}

LONG SCardCancel(SCARDCONTEXT hContext)
{
    return Serve(Call::Cancel, [&](Request& request) {
        const auto context = request.FindContext(hContext);
        if (context->waits != 0 || !kEarlyCancelIsLost)
            context->cancelled = true;
        request.state.Changed();
    });
}
