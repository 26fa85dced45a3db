// The reader manager on pcsc-lite, whose wait reports only what happens while it runs.
#include "SC/WinSCard/WinSCardSender.h"

#include <algorithm>

namespace vk {

namespace {

// How long a change can go unnoticed that fell just before a wait.
constexpr DWORD kWaitSliceMs = 1000;

class PcscLiteManager final : public WinSCardManager
{
    // A context serves one call at a time: a connection that waits for its card would block the one that has it.
    std::shared_ptr<PcscContext> GetWorkContext() override { return std::make_shared<PcscContext>("work"); }

    LONG DoWaitForChange(SCARDCONTEXT context, const ReaderStates& readers, Entries& entries) override
    {
        // With every reader in use there is no room for the last entry, and none for another reader either.
        const size_t count = readers.size() == PCSCLITE_MAX_READERS_CONTEXTS ? readers.size() : entries.size();

        for (DWORD timeout = 0; !IsCancelled(); timeout = kWaitSliceMs) {
            // The last entry carries no reader count, so readers that came before the wait would never be reported.
            if (const LONG result = CompareReaders(context, readers); result != SCARD_S_SUCCESS)
                return result;
            const LONG result = SCardGetStatusChange(context, timeout, entries.data(), count);
            if (result != SCARD_E_TIMEOUT)
                return result;
            // Nor is an event counter that has moved away from 0, the count of a card that was there from the start.
            if (std::any_of(entries.begin(), entries.end() - 1, [&](const auto& entry) { return HasMoved(entry); }))
                return SCARD_S_SUCCESS;
        }
        return SCARD_E_CANCELLED;
    }

    bool HasMoved(const pcsc::ReaderState& entry) const
    {
        return HasCardMoved(static_cast<uint32_t>(entry.dwCurrentState), static_cast<uint32_t>(entry.dwEventState));
    }
};

} // namespace

std::shared_ptr<SCManager> CreateManager()
{
    return std::make_shared<PcscLiteManager>();
}

std::shared_ptr<SCSender> CreateSender(const std::shared_ptr<SCManager>& manager, const std::string& readerName)
{
    return std::make_shared<WinSCardSender>(manager, readerName);
}

} // namespace vk
