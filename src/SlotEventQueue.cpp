/*
 * Keeps the changed slots in a set under a mutex, where Push adds them and Take removes one at a
 * time. Push wakes nobody, so a batch of changes is queued first and then announced with one
 * Notify.
 */
#include "SlotEventQueue.h"

namespace vk {

void SlotEventQueue::Open()
{
    const std::lock_guard lock(m_Mutex);
    m_Slots.clear();
    m_Open = true;
}

void SlotEventQueue::Close()
{
    const std::lock_guard lock(m_Mutex);
    m_Open = false;
    ++m_Closings;
    m_SlotEvent.NotifyAll();
}

void SlotEventQueue::Push(CK_SLOT_ID slotID)
{
    const std::lock_guard lock(m_Mutex);
    m_Slots.insert(slotID);
}

void SlotEventQueue::Notify()
{
    m_SlotEvent.NotifyAll();
}

CK_RV SlotEventQueue::Take(bool block, CK_SLOT_ID& slotID)
{
    std::unique_lock lock(m_Mutex);
    if (block) {
        // The count is copied as the wait begins. If Close raises it from 3 to 4 and Open follows
        // at once, m_Open is true again, but the changed count still ends the wait.
        const auto closed = [&, closings = m_Closings] { return !m_Open || m_Closings != closings; };
        m_SlotEvent.Wait(lock, [&] { return closed() || !m_Slots.empty(); });
        if (closed())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (m_Slots.empty())
        return CKR_NO_EVENT;
    slotID = m_Slots.extract(m_Slots.begin()).value();
    return CKR_OK;
}

} // namespace vk
