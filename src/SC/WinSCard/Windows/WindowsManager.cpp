// The reader manager on WinSCard: one work context for all, a wait that counts the readers, a service-started event.
#include "SC/WinSCard/WinSCardManager.h"

#include "Tools/Mutex.h"

namespace vk {

namespace {

class WindowsManager final : public WinSCardManager
{
public:
    WindowsManager() : m_CancelEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr), CloseHandle)
    {
        Require(m_CancelEvent, CKR_GENERAL_ERROR);
    }

    void WaitServiceStart() override
    {
        const HANDLE started = SCardAccessStartedEvent();
        Log("%s: SCard start event = 0x%X\n", reinterpret_cast<uintptr_t>(started));
        if (started) {
            Log("%s: Waiting for scard service start...\n");
            // The started event is shared by every process, so a cancel has an event of its own.
            const HANDLE events[] = {m_CancelEvent.get(), started};
            WaitForMultipleObjects(std::size(events), events, FALSE, INFINITE);
            SCardReleaseStartedEvent();
            Log("%s: SCard service started\n");
        }
        // The event stays signalled for a moment after the service has begun to stop.
        if (!started || !IsServiceRunning())
            WinSCardManager::WaitServiceStart();
    }

    void Cancel() override
    {
        WinSCardManager::Cancel();
        SetEvent(m_CancelEvent.get());
    }

private:
    std::shared_ptr<PcscContext> GetWorkContext() override
    {
        const Mutex::Guard guard(m_WorkMutex);
        if (!m_pWorkContext || !m_pWorkContext->IsValid())
            m_pWorkContext = std::make_shared<PcscContext>("work");
        return m_pWorkContext;
    }

    LONG DoWaitForChange(SCARDCONTEXT context, const ReaderStates& readers, Entries& entries) override
    {
        const LONG result =
            SCardGetStatusChangeA(context, INFINITE, entries.data(), static_cast<DWORD>(entries.size()));
        if (result != SCARD_S_SUCCESS)
            return result;
        const size_t newCount = HIWORD(entries.back().dwEventState);
        Log("%s: readerCount = %d, newReaderCount = %d\n", readers.size(), newCount);
        if (newCount != readers.size())
            entries.back().dwEventState |= SCARD_STATE_CHANGED;
        return result;
    }

    const std::unique_ptr<void, decltype(&CloseHandle)> m_CancelEvent;
    Mutex m_WorkMutex;
    std::shared_ptr<PcscContext> m_pWorkContext;
};

} // namespace

std::shared_ptr<SCManager> CreateManager()
{
    return std::make_shared<WindowsManager>();
}

} // namespace vk
