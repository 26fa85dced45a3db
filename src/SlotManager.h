// The fixed table of slots, kept in step with the readers and their cards by a watcher thread.
//
// Lock order: the start/stop lock, a slot's table lock, then the event lock or the properties lock.
#pragma once

#include "Applets/AppletFactory.h"
#include "SC/SCManager.h"
#include "SC/TokenProperties.h"
#include "Tools/Mutex.h"
#include "Tools/StripedRWLock.h"

#include <vkPKCS11.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vk {

class Slot;
class SlotEventQueue;

// A slot that can be neither attached nor detached while this lives. A thread holds one at a time.
class [[nodiscard]] LockedSlot
{
public:
    LockedSlot(Slot& slot, StripedRWLock& tableLock) : m_pSlot(&slot), m_Guard(tableLock) {}

    Slot* operator->() const { return m_pSlot; }
    Slot& operator*() const { return *m_pSlot; }

private:
    Slot* m_pSlot;
    StripedRWLock::ReadGuard m_Guard;
};

class SlotManager
{
public:
    static constexpr CK_SLOT_ID kSlotCount = 20;

    SlotManager();
    ~SlotManager();
    SlotManager(const SlotManager&) = delete;
    SlotManager& operator=(const SlotManager&) = delete;

    // Takes the vendor flags of C_Initialize for the next Start: excluded drivers, developer mode, extended tests.
    void SetInitFlags(CK_FLAGS flags);
    // Attaches the cards that are there, without events for them, and starts the watcher.
    void Start();
    // Releases every waiting thread, ends the watcher and detaches every slot.
    void Stop();

    void GetSlotList(bool all, CK_SLOT_ID* pSlotList, CK_ULONG& count);
    LockedSlot GetSlot(CK_SLOT_ID slotID, bool tokenRequired);
    LockedSlot GetSlotBySession(CK_SESSION_HANDLE hSession);
    // CKR_OK, CKR_NO_EVENT, or CKR_CRYPTOKI_NOT_INITIALIZED when Stop ends the wait.
    CK_RV WaitForSlotEvent(bool block, CK_SLOT_ID& slotID);

    void GetTokenProperties(const char* pReaderName, VK_TOKEN_PROPERTIES& properties);
    void SetMountInfo();
    void GetMountInfo();

    ProtectedAuthentification& GetProtectedAuthentification() { return *m_pProtectedAuthentification; }
    AppletFactory& GetAppletFactory() { return m_AppletFactory; }

private:
    class SlotEx;
    class Watcher;

    void CreateSlots();
    void ClearSlots();
    void AbandonLostWatcher();

    void WatcherThreadEntry() noexcept;
    void WatchForTokens();
    bool FollowNextChange();
    void AwaitService();

    void ReadReaders();
    void UpdateSlots(bool notify);
    bool DetachGoneCards(std::set<std::string>& readersInUse);
    void DetachAll();
    std::set<AppletType> ProbeCard(const std::string& reader);
    bool AttachDrivers(const std::string& reader, uint32_t state, std::set<AppletType> candidates);

    bool m_DeveloperMode = false;
    bool m_ExtendedSelfTests = true;
    AppletFactory m_AppletFactory;
    const std::shared_ptr<ProtectedAuthentification> m_pProtectedAuthentification;
    std::vector<std::unique_ptr<SlotEx>> m_Slots;
    std::shared_ptr<SlotEventQueue> m_pSlotEvents;

    Mutex m_StartStopMutex;
    std::atomic<bool> m_Stopped = false;
    // From Start to Stop. The states belong to the watcher thread while it runs.
    std::shared_ptr<SCManager> m_pSCManager;
    std::shared_ptr<Watcher> m_pWatcher;
    ReaderStates m_ReaderStates;

    Mutex m_PropertiesMutex;
    std::map<std::string, TokenProperties> m_TokenProperties;
};

} // namespace vk
