#include "SC/WinSCard/WinSCardManager.h"

#include <algorithm>
#include <string_view>

namespace vk {

namespace {

using namespace std::chrono_literals;

constexpr size_t kFirstListSize = 2048;
constexpr int kListAttempts = 8;
constexpr int kMaxWaitErrors = 32;
constexpr auto kServicePollPeriod = 500ms;
constexpr auto kCancelRepeatPeriod = 10ms;
constexpr unsigned kEventCounterShift = 16;

[[noreturn]] void RaisePcscError(LONG result, SourcePosition where = SourcePosition::Current())
{
    try {
        Raise(CKR_GENERAL_ERROR, where);
    } catch (const Error&) {
        if (pcsc::IsServiceDown(result))
            throw ServiceUnavailable();
        throw;
    }
}

// The service now and then fails a call with a cancel that was meant for another.
template <class Call>
LONG RetryIfCancelled(LogFormat message, Call call)
{
    const LONG result = call();
    if (result != SCARD_E_CANCELLED)
        return result;
    Log(message);
    return call();
}

// Enters the readers' names with no known state.
LONG ReadReaderNames(SCARDCONTEXT context, ReaderStates& readers)
{
    std::string buffer(kFirstListSize, '\0');
    DWORD length = 0;
    const auto list = [&] {
        length = static_cast<DWORD>(buffer.size());
        return SCardListReadersA(context, nullptr, buffer.data(), &length);
    };

    LONG result = RetryIfCancelled("%s: SCardListReaders #1 return SCARD_E_CANCELLED\n", list);
    for (int attempt = 1; result == SCARD_E_INSUFFICIENT_BUFFER && attempt < kListAttempts; ++attempt) {
        buffer.resize(length);
        result = RetryIfCancelled("%s: SCardListReaders #2 return SCARD_E_CANCELLED\n", list);
    }
    if (result != SCARD_S_SUCCESS)
        return result == SCARD_E_NO_READERS_AVAILABLE ? SCARD_S_SUCCESS : result;

    std::string_view rest = std::string_view(buffer).substr(0, length);
    while (!rest.empty() && rest.front() != '\0') {
        const std::string_view name = rest.substr(0, rest.find('\0'));
        readers.emplace(name, SCARD_STATE_UNAWARE);
        rest.remove_prefix(std::min(name.size() + 1, rest.size()));
    }
    return SCARD_S_SUCCESS;
}

pcsc::ReaderState MakeEntry(const char* name, size_t state)
{
    pcsc::ReaderState entry{};
    entry.szReader = name;
    entry.dwCurrentState = static_cast<DWORD>(state);
    return entry;
}

std::vector<pcsc::ReaderState> MakeEntries(const ReaderStates& readers)
{
    std::vector<pcsc::ReaderState> entries;
    for (const auto& [name, state] : readers)
        entries.push_back(MakeEntry(name.c_str(), state));
    return entries;
}

uint32_t StateOf(const pcsc::ReaderState& entry)
{
    return static_cast<uint32_t>(entry.dwEventState) & ~uint32_t{SCARD_STATE_CHANGED};
}

bool HasVanished(const pcsc::ReaderState& entry)
{
    return (entry.dwEventState & SCARD_STATE_UNKNOWN) != 0;
}

} // namespace

PcscContext::PcscContext(const char* role) : m_Role(role)
{
    const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_Handle);
    if (result != SCARD_S_SUCCESS) {
        Log("%s: SCardEstablishContext error: 0x%X\n", result);
        RaisePcscError(result);
    }
}

PcscContext::~PcscContext()
{
    Log("%s: Releasing %s context...\n", m_Role);
    SCardReleaseContext(m_Handle);
}

CardConnection WinSCardManager::Connect(const std::string& readerName)
{
    CardConnection card{GetWorkContext()};
    const LONG result = RetryIfCancelled("%s: SCardConnect return SCARD_E_CANCELLED\n", [&] {
        return SCardConnectA(card.context->Handle(), readerName.c_str(), SCARD_SHARE_SHARED, pcsc::kAnyProtocol,
                             &card.handle, &card.protocol);
    });
    if (result != SCARD_S_SUCCESS) {
        Log("%s: SCardConnect error: 0x%X\n", result);
        RaisePcscError(result);
    }
    return card;
}

void WinSCardManager::Disconnect(CardConnection& card) noexcept
{
    if (card.handle == 0) {
        Log("%s: Card handle is NULL for disconnect\n");
        return;
    }
    const LONG result = SCardDisconnect(card.handle, SCARD_LEAVE_CARD);
    Log("%s: SCardDisconnect result = 0x%X\n", result);
    // The service may give the same handle to the next connection.
    card = {};
}

std::optional<uint32_t> WinSCardManager::ReadState(const CardConnection& card, const std::string& readerName)
{
    pcsc::ReaderState entry = MakeEntry(readerName.c_str(), SCARD_STATE_UNAWARE);
    const LONG result = RetryIfCancelled("%s: SCardGetStatusChange return SCARD_E_CANCELLED\n",
                                         [&] { return SCardGetStatusChangeA(card.context->Handle(), 0, &entry, 1); });
    if (result == SCARD_S_SUCCESS)
        return StateOf(entry);
    Log("%s: SCardGetStatusChange error code = 0x%X\n", result);
    return std::nullopt;
}

ReaderStates WinSCardManager::ListReaders()
{
    const auto context = GetWorkContext();
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
        if (auto readers = TryListReaders(context->Handle()))
            return std::move(*readers);
    }
    Raise(CKR_GENERAL_ERROR);
}

// No value when a reader was unplugged between the two calls that this takes.
std::optional<ReaderStates> WinSCardManager::TryListReaders(SCARDCONTEXT context)
{
    ReaderStates names;
    LONG result = ReadReaderNames(context, names);
    if (result != SCARD_S_SUCCESS) {
        Log("%s: SCardListReaders error code = 0x%X\n", result);
        RaisePcscError(result);
    }
    if (names.empty())
        return names;

    Entries entries = MakeEntries(names);
    result = RetryIfCancelled("%s: SCardGetStatusChange return SCARD_E_CANCELLED\n", [&] {
        return SCardGetStatusChangeA(context, INFINITE, entries.data(), static_cast<DWORD>(entries.size()));
    });
    if (result != SCARD_S_SUCCESS) {
        Log("%s: SCardGetStatusChange for fill readers error code = 0x%X\n", result);
        if (result == SCARD_E_UNKNOWN_READER)
            return std::nullopt;
        RaisePcscError(result);
    }

    ReaderStates readers;
    for (const pcsc::ReaderState& entry : entries) {
        if (!HasVanished(entry))
            readers.emplace(entry.szReader, StateOf(entry));
    }
    return readers;
}

LONG WinSCardManager::CompareReaders(SCARDCONTEXT context, const ReaderStates& readers)
{
    ReaderStates current;
    if (const LONG result = ReadReaderNames(context, current); result != SCARD_S_SUCCESS)
        return result;
    constexpr auto name = &ReaderStates::value_type::first;
    if (std::ranges::equal(readers, current, {}, name, name))
        return SCARD_S_SUCCESS;
    Log("%s: readerCount = %d, newReaderCount = %d\n", readers.size(), current.size());
    return SCARD_E_UNKNOWN_READER;
}

ReaderChange WinSCardManager::WaitForChange(ReaderStates& readers)
{
    Log("%s: Init waiter\n");
    if (IsCancelled()) {
        Log("%s: exit by cancel flag #1\n");
        return ReaderChange::Cancelled;
    }
    if (!m_pWatcherContext || !m_pWatcherContext->IsValid())
        m_pWatcherContext = std::make_shared<PcscContext>("watcher");

    const auto announce = [&](const std::shared_ptr<PcscContext>& context) {
        const std::lock_guard lock(m_Mutex);
        m_pWaitingContext = context;
        m_Changed.NotifyAll();
    };
    announce(m_pWatcherContext);
    const ScopeExit done([&] { announce(nullptr); });
    const ReaderChange change = Watch(m_pWatcherContext->Handle(), readers);
    // pcsc-lite calls a context valid long after its service has gone.
    if (change == ReaderChange::ServiceStopped)
        m_pWatcherContext.reset();
    return change;
}

ReaderChange WinSCardManager::Watch(SCARDCONTEXT context, ReaderStates& readers)
{
    Entries entries = MakeEntries(readers);
    entries.push_back(MakeEntry(pcsc::kPnpReader, readers.size() << kEventCounterShift));

    for (int errors = 0; !IsCancelled();) {
        Log("%s: SCardGetStatusChange call\n");
        const LONG result = DoWaitForChange(context, readers, entries);
        Log("%s: SCardGetStatusChange result 0x%X\n", result);
        if (result == SCARD_S_SUCCESS)
            return TakeChanges(entries, readers);
        if (result == SCARD_E_UNKNOWN_READER)
            return ReaderChange::ReaderList;
        if (pcsc::IsServiceDown(result)) {
            Log("%s: Service stopped\n");
            return ReaderChange::ServiceStopped;
        }
        if (IsCancelled()) {
            Log("%s: exit by cancel flag #2\n");
            return ReaderChange::Cancelled;
        }
        if (result == SCARD_E_CANCELLED)
            continue;
        Log("%s: SCardGetStatusChange error code = 0x%X\n", result);
        Log("%s: error count = %d\n", ++errors);
        if (errors > kMaxWaitErrors) {
            Log("%s: Exit on error\n");
            return ReaderChange::TooManyErrors;
        }
    }
    Log("%s: exit by cancel flag #1\n");
    return ReaderChange::Cancelled;
}

ReaderChange WinSCardManager::TakeChanges(const Entries& entries, ReaderStates& readers) const
{
    Log("%s: break on status changed\n");
    // A reader replaced by another leaves their number as it was.
    if ((entries.back().dwEventState & SCARD_STATE_CHANGED) || std::ranges::any_of(entries, HasVanished))
        return ReaderChange::ReaderList;

    auto entry = entries.begin();
    for (auto& [name, state] : readers) {
        if ((entry->dwEventState & SCARD_STATE_CHANGED) || HasCardMoved(state, StateOf(*entry)))
            state = StateOf(*entry);
        ++entry;
    }
    return ReaderChange::CardState;
}

void WinSCardManager::WaitServiceStart()
{
    while (Pause(kServicePollPeriod) && !IsServiceRunning()) {
    }
}

bool WinSCardManager::IsServiceRunning()
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    SCardReleaseContext(context);
    return true;
}

void WinSCardManager::Cancel()
{
    std::unique_lock lock(m_Mutex);
    m_Cancel = true;
    m_Changed.NotifyAll();

    // A cancel that arrives just before the service's wait begins is lost, so it is sent until the wait has ended.
    while (const auto context = m_pWaitingContext) {
        lock.unlock();
        const LONG result = SCardCancel(context->Handle());
        Log("%s: SCardCancel result = 0x%X\n", result);
        lock.lock();
        m_Changed.WaitFor(lock, kCancelRepeatPeriod, [&] { return !m_pWaitingContext; });
    }
}

bool WinSCardManager::IsCancelled()
{
    const std::lock_guard lock(m_Mutex);
    return m_Cancel;
}

bool WinSCardManager::Pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_Mutex);
    return !m_Changed.WaitFor(lock, duration, [&] { return m_Cancel; });
}

bool WinSCardManager::IsCardPresent(uint32_t state) const
{
    return (state & (SCARD_STATE_PRESENT | SCARD_STATE_MUTE)) == SCARD_STATE_PRESENT;
}

bool WinSCardManager::HasCardMoved(uint32_t before, uint32_t after) const
{
    return before >> kEventCounterShift != after >> kEventCounterShift;
}

} // namespace vk
