// The slots that have changed since the application last asked, and the threads that wait to hear of one.
#pragma once

#include <vkPKCS11.h>

#include "Tools/ConditionVariable.h"

#include <mutex>
#include <set>

namespace vk {

class SlotEventQueue
{
public:
    // Forgets all events and lets threads wait.
    void Open();
    // Releases the waiting threads, even if Open follows before they get to run.
    void Close();

    // A slot is queued at most once. Nobody is woken until Notify.
    void Push(CK_SLOT_ID slotID);
    void Notify();

    // Takes the lowest slot. CKR_OK, CKR_NO_EVENT, or CKR_CRYPTOKI_NOT_INITIALIZED for a wait on a closed queue.
    CK_RV Take(bool block, CK_SLOT_ID& slotID);

private:
    Mutex m_Mutex;
    ConditionVariable m_SlotEvent;
    std::set<CK_SLOT_ID> m_Slots;
    bool m_Open = false;
    uint64_t m_Closings = 0;
};

} // namespace vk
