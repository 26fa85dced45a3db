#include "SlotManager.h"

#include "Platform/Departure.h"
#include "Platform/Platform.h"
#include "ProtectedAuthentification.h"
#include "Slot.h"
#include "SlotEventQueue.h"
#include "Tools/ConditionVariable.h"
#include "Tools/Thread.h"

#include <algorithm>
#include <optional>
#include <tuple>

namespace vk {

namespace {

struct DriverSwitch
{
    CK_FLAGS flag;
    AppletType type;
};

constexpr DriverSwitch kDriverSwitches[] = {
    {CKF_VK_DISABLE_FX1, VK_APPLET_FX1},
    {CKF_VK_DISABLE_FX2, VK_APPLET_FX2},
    {CKF_VK_DISABLE_DATASTORE, VK_APPLET_DATASTORE},
    {CKF_VK_DISABLE_QUARN, VK_APPLET_QUARN},
};

// Serves one pointer/length pair and returns the real length; a buffer that is too short clears `fits`.
template <class Values, class Element>
CK_ULONG CopyOut(const Values& values, Element* buffer, CK_ULONG room, bool& fits)
{
    if (buffer && room < values.size())
        fits = false;
    else if (buffer)
        std::ranges::copy(values, buffer);
    return static_cast<CK_ULONG>(values.size());
}

} // namespace

class SlotManager::SlotEx final : public Slot
{
public:
    explicit SlotEx(CK_SLOT_ID id) : m_Id(id) {}

    CK_SLOT_ID Id() const { return m_Id; }
    // The reader's state word when its card was found.
    uint32_t ReaderState() const { return m_ReaderState; }
    LockedSlot Lock() { return {*this, m_TableLock}; }

    void Attach(const std::string& reader, uint32_t readerState, const std::shared_ptr<Applet>& applet,
                std::shared_ptr<SCSender> sender)
    {
        const StripedRWLock::WriteGuard guard(m_TableLock);
        Rollback detach([&] { Detach(); });
        m_pSender = std::move(sender);
        // Given to another card, the cached PIN would cost it a try.
        m_pSender->SetNewConnectionHandler([login = GetLoginState()] { login->DropLostLogin(); });
        m_ReaderState = readerState;
        AttachApplet(reader, applet);
        detach.Commit();
    }

    void Detach()
    {
        const StripedRWLock::WriteGuard guard(m_TableLock);
        DetachApplet();
        m_pSender.reset();
    }

private:
    std::shared_ptr<SCSender> GetSender() const override
    {
        Require(m_pSender, CKR_DEVICE_REMOVED);
        return m_pSender;
    }

    const CK_SLOT_ID m_Id;
    std::shared_ptr<SCSender> m_pSender;
    uint32_t m_ReaderState = 0;
    // Taken for reading by each call into the slot, from any number of threads at once.
    StripedRWLock m_TableLock;
};

// What the watcher thread shares with the manager. Nobody waits for the thread to begin or to end, since both wait for
// the loader's lock on Windows, which the caller of C_Initialize or C_Finalize may hold. The thread owns a share, and
// may begin after Stop, or end after the manager has gone.
class SlotManager::Watcher
{
public:
    // False when the manager stopped first: the thread then touches nothing of it.
    bool Begin()
    {
        const Mutex::Guard guard(m_Mutex);
        if (m_Phase == Phase::ToldToEnd)
            return false;
        m_Phase = Phase::Watching;
        return true;
    }

    // The thread's last step in the manager.
    void Leave()
    {
        const Mutex::Guard guard(m_Mutex);
        m_Phase = Phase::Left;
        m_Changed.NotifyAll();
    }

    // Returns once the thread has left the manager, or has been told to end before it began.
    void AwaitLeaving()
    {
        std::unique_lock lock(m_Mutex);
        if (m_Phase == Phase::NotBegun)
            m_Phase = Phase::ToldToEnd;
        m_Changed.Wait(lock, [&] { return m_Phase != Phase::Watching; });
    }

    // The process whose threads the watcher was: a forked child has lost it.
    const uint32_t process = platform::ProcessId();
    // Where the thread may be joined.
    std::optional<Thread> thread;

private:
    enum class Phase
    {
        NotBegun,
        Watching,
        Left,
        ToldToEnd,
    };

    Mutex m_Mutex;
    ConditionVariable m_Changed;
    Phase m_Phase = Phase::NotBegun;
};

SlotManager::SlotManager() : m_pProtectedAuthentification(std::make_shared<ProtectedAuthentification>())
{
    CreateSlots();
}

SlotManager::~SlotManager()
{
    InDestructor([&] {
        Log("%s: Stopping slot manager...\n");
        Stop();
        Log("%s: Clearing slot list...\n");
        m_Slots.clear();
        Log("%s: Resetting SCardManager...\n");
        m_pSCManager.reset();
        Log("%s: SCardManager reseted ...\n");
    });
    Log("%s: ~SlotManager done\n");
}

void SlotManager::CreateSlots()
{
    m_Slots.clear();
    for (CK_SLOT_ID id = 0; id < kSlotCount; ++id)
        m_Slots.push_back(std::make_unique<SlotEx>(id));
    m_pSlotEvents = std::make_shared<SlotEventQueue>();
}

void SlotManager::ClearSlots()
{
    for (const auto& slot : m_Slots)
        slot->Detach();
}

void SlotManager::SetInitFlags(CK_FLAGS flags)
{
    m_AppletFactory.ClearExcludedTypes();
    for (const DriverSwitch& driver : kDriverSwitches) {
        if (flags & driver.flag)
            m_AppletFactory.ExcludeType(driver.type);
    }
    m_DeveloperMode = (flags & CKF_VK_DEVELOPER_MODE) != 0;
    m_ExtendedSelfTests = (flags & CKF_VK_NO_EXTENDED_TESTS) == 0;
}

void SlotManager::Start()
{
    const Mutex::Guard guard(m_StartStopMutex);
    Assert(!m_pWatcher, "!m_pWatcher");
    m_Stopped = false;
    m_pSCManager = CreateManager();
    Rollback undo([&] {
        m_pSlotEvents->Close();
        m_pWatcher.reset();
        ClearSlots();
        m_pSCManager.reset();
    });

    Log("%s: clearing slots...\n");
    ClearSlots();
    Log("%s: reading tokens...\n");
    ReadReaders();
    Log("%s: update slots...\n");
    UpdateSlots(false);
    Log("%s: clearing event queue...\n");
    m_pSlotEvents->Open();

    Log("%s: starting token watcher...\n");
    m_pWatcher = std::make_shared<Watcher>();
    auto watch = [this, watcher = m_pWatcher] {
        if (!watcher->Begin())
            return;
        WatcherThreadEntry();
        watcher->Leave();
    };
    // Where its end needs no lock of the caller's, the thread is joined, so that nothing of it runs on beside the
    // program's exit.
    if (platform::ThreadsEndUnderTheLoadersLock())
        StartDetachedThread(std::move(watch));
    else
        m_pWatcher->thread.emplace(std::move(watch));
    undo.Commit();
}

void SlotManager::Stop()
{
    const Mutex::Guard guard(m_StartStopMutex);
    if (m_Stopped.exchange(true)) {
        Log("%s: Slot manager already stopped...\n");
        return;
    }
    if (m_pWatcher && (platform::HaveOtherThreadsEnded() || m_pWatcher->process != platform::ProcessId())) {
        AbandonLostWatcher();
        return;
    }

    Log("%s: Notify event ...\n");
    m_pSlotEvents->Close();
    Log("%s: Cancel scard manager ...\n");
    if (m_pSCManager)
        m_pSCManager->Cancel();
    if (m_pWatcher) {
        Log("%s: Join watcher thread ...\n");
        m_pWatcher->AwaitLeaving();
        if (m_pWatcher->thread)
            m_pWatcher->thread->Join();
        Log("%s: Reseting watcher thread ...\n");
        m_pWatcher.reset();
    }
    Log("%s: Clearing slots ...\n");
    ClearSlots();
    m_pSCManager.reset();
}

// Threads that vanished still hold their locks, and after a fork the card connections are the parent's. So all that
// they shared is put aside and never touched again.
void SlotManager::AbandonLostWatcher()
{
    auto remains = std::make_tuple(std::move(m_pWatcher), std::move(m_pSCManager), std::move(m_Slots),
                                   std::move(m_pSlotEvents), std::move(m_ReaderStates), std::move(m_TokenProperties));
    [[maybe_unused]] static const void* volatile s_Remains;
    s_Remains = std::make_unique<decltype(remains)>(std::move(remains)).release();
    CreateSlots();
}

void SlotManager::WatcherThreadEntry() noexcept
{
    try {
        WatchForTokens();
    } catch (...) {
        // The slots stay as they are, and go on working, until the next start.
    }
}

void SlotManager::WatchForTokens()
{
    Log("%s: WatchForTokens begin\n");
    for (bool watching = true; watching;) {
        try {
            watching = FollowNextChange();
        } catch (const ServiceUnavailable&) {
            // Windows stops the service with its last reader, often just while we list them again.
            AwaitService();
        }
    }
    Log("%s: WatchForTokens end\n");
}

bool SlotManager::FollowNextChange()
{
    const ReaderChange change = m_pSCManager->WaitForChange(m_ReaderStates);
    Log("%s: WatchForTokens result = %d\n", change);
    switch (change) {
    case ReaderChange::Cancelled:
    case ReaderChange::TooManyErrors:
        return false;
    case ReaderChange::ServiceStopped:
        AwaitService();
        break;
    case ReaderChange::ReaderList:
        Log("%s: Reading token list\n");
        ReadReaders();
        [[fallthrough]];
    case ReaderChange::CardState:
        Log("%s: Updating slots\n");
        UpdateSlots(true);
        break;
    }
    return true;
}

void SlotManager::AwaitService()
{
    DetachAll();
    m_ReaderStates.clear();
    m_pSCManager->WaitServiceStart();
}

void SlotManager::ReadReaders()
{
    m_ReaderStates = m_pSCManager->ListReaders();
    Log("%s: tokens readden: %d\n", m_ReaderStates.size());
    for (const auto& [reader, state] : m_ReaderStates)
        Log("%s: %s: 0x%X\n", reader, state);
}

void SlotManager::UpdateSlots(bool notify)
{
    std::set<std::string> readersInUse;
    bool changed = DetachGoneCards(readersInUse);
    for (const auto& [reader, state] : m_ReaderStates) {
        if (m_pSCManager->IsCardPresent(state) && !readersInUse.contains(reader))
            changed |= AttachDrivers(reader, state, ProbeCard(reader));
    }
    if (notify && changed)
        m_pSlotEvents->Notify();
}

bool SlotManager::DetachGoneCards(std::set<std::string>& readersInUse)
{
    bool changed = false;
    for (const auto& slot : m_Slots) {
        if (!slot->IsPresent())
            continue;
        const auto reader = m_ReaderStates.find(slot->GetReaderName());
        const bool listed = reader != m_ReaderStates.end();
        // A card swapped between two waits must not inherit the driver, and with it the cached PIN.
        if (listed && m_pSCManager->IsCardPresent(reader->second) &&
            !m_pSCManager->HasCardMoved(slot->ReaderState(), reader->second)) {
            readersInUse.insert(reader->first);
            continue;
        }

        slot->Detach();
        if (!listed) {
            const Mutex::Guard guard(m_PropertiesMutex);
            m_TokenProperties.erase(slot->GetReaderName());
        }
        m_pSlotEvents->Push(slot->Id());
        changed = true;
    }
    return changed;
}

void SlotManager::DetachAll()
{
    for (const auto& slot : m_Slots) {
        if (slot->IsPresent()) {
            slot->Detach();
            m_pSlotEvents->Push(slot->Id());
        }
    }
    m_pSlotEvents->Notify();
}

// The card's applet types. A card that fails has none for now, and is probed again at the next update.
std::set<AppletType> SlotManager::ProbeCard(const std::string& reader)
{
    TokenProperties properties;
    try {
        const auto sender = CreateSender(m_pSCManager, reader);
        const ScopedTransaction transaction(sender);
        properties = ReadTokenProperties(*sender);
    } catch (const Error& error) {
        Log("%s: Cannot probe the card in reader %s: 0x%X\n", reader, error.Code());
        return {};
    }

    const Mutex::Guard guard(m_PropertiesMutex);
    m_TokenProperties[reader] = properties;
    return {properties.appletTypes.begin(), properties.appletTypes.end()};
}

bool SlotManager::AttachDrivers(const std::string& reader, uint32_t state, std::set<AppletType> candidates)
{
    bool attached = false;
    for (const auto& slot : m_Slots) {
        if (candidates.empty())
            break;
        if (slot->IsPresent())
            continue;
        try {
            const auto sender = CreateSender(m_pSCManager, reader);
            auto remaining = candidates;
            const auto applet =
                m_AppletFactory.CreateApplet(sender, slot->GetLoginState(), m_pProtectedAuthentification, remaining);
            if (!applet)
                break;
            applet->SetSkipSelfTests(m_DeveloperMode);
            applet->SetExtendedSelfTests(m_ExtendedSelfTests);
            slot->Attach(reader, state, applet, sender);
            candidates = std::move(remaining);
            m_pSlotEvents->Push(slot->Id());
            attached = true;
        } catch (...) {
            // The next free slot gets a try of its own, on a new connection.
        }
    }
    return attached;
}

void SlotManager::GetSlotList(bool all, CK_SLOT_ID* pSlotList, CK_ULONG& count)
{
    const CK_ULONG room = pSlotList ? count : 0;
    CK_ULONG listed = 0;
    for (const auto& slot : m_Slots) {
        if (!all && !slot->Lock()->IsPresent())
            continue;
        if (listed < room)
            pSlotList[listed] = slot->Id();
        ++listed;
    }
    count = listed;
    Require(!pSlotList || listed <= room, CKR_BUFFER_TOO_SMALL);
}

LockedSlot SlotManager::GetSlot(CK_SLOT_ID slotID, bool tokenRequired)
{
    Require(slotID < m_Slots.size(), CKR_SLOT_ID_INVALID);
    LockedSlot slot = m_Slots[slotID]->Lock();
    Require(!tokenRequired || slot->IsPresent(), CKR_TOKEN_NOT_PRESENT);
    return slot;
}

LockedSlot SlotManager::GetSlotBySession(CK_SESSION_HANDLE hSession)
{
    return GetSlot(SessionManager::GetSlotId(hSession), true);
}

CK_RV SlotManager::WaitForSlotEvent(bool block, CK_SLOT_ID& slotID)
{
    // A thread that the end of the process wakes may outlive the manager.
    const std::shared_ptr<SlotEventQueue> events = m_pSlotEvents;
    return events->Take(block, slotID);
}

void SlotManager::GetTokenProperties(const char* pReaderName, VK_TOKEN_PROPERTIES& properties)
{
    Assert(pReaderName, "pReaderName != 0");
    const TokenProperties record = [&] {
        const Mutex::Guard guard(m_PropertiesMutex);
        const auto found = m_TokenProperties.find(pReaderName);
        Require(found != m_TokenProperties.end(), CKR_TOKEN_NOT_PRESENT);
        return found->second;
    }();

    bool fits = true;
    properties.ulProductionDate = record.productionDate;
    properties.ulATRLen = CopyOut(record.atr, properties.pATR, properties.ulATRLen, fits);
    properties.ulIsdTextLen = CopyOut(record.isdText, properties.pIsdText, properties.ulIsdTextLen, fits);
    properties.ulAppletCount = CopyOut(record.appletTypes, properties.pAppletTypes, properties.ulAppletCount, fits);
    properties.ulCardIdLen = CopyOut(record.cardId, properties.pCardId, properties.ulCardIdLen, fits);
    Require(fits, CKR_BUFFER_TOO_SMALL);
}

void SlotManager::SetMountInfo()
{
    Raise(CKR_FUNCTION_NOT_SUPPORTED);
}

void SlotManager::GetMountInfo()
{
    Raise(CKR_FUNCTION_NOT_SUPPORTED);
}

} // namespace vk
