// The reader manager on a PC/SC service: contexts, connections, the reader list, and a wait that can be cancelled.
#pragma once

#include "SC/WinSCard/Pcsc.h"

#include "SC/SCManager.h"

#include "Tools/ConditionVariable.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace vk {

// An established context, released when its last user lets go of it.
class PcscContext
{
public:
    // `role` is for the log.
    explicit PcscContext(const char* role);
    ~PcscContext();
    PcscContext(const PcscContext&) = delete;
    PcscContext& operator=(const PcscContext&) = delete;

    SCARDCONTEXT Handle() const { return m_Handle; }
    bool IsValid() const { return SCardIsValidContext(m_Handle) == SCARD_S_SUCCESS; }

private:
    SCARDCONTEXT m_Handle = 0;
    const char* m_Role;
};

struct CardConnection
{
    std::shared_ptr<PcscContext> context;
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
};

class WinSCardManager : public SCManager
{
public:
    ReaderStates ListReaders() override;
    ReaderChange WaitForChange(ReaderStates& readers) override;
    void WaitServiceStart() override;
    void Cancel() override;
    bool IsCardPresent(uint32_t state) const override;
    bool HasCardMoved(uint32_t before, uint32_t after) const override;

    CardConnection Connect(const std::string& readerName);
    // Leaves the card as it is.
    static void Disconnect(CardConnection& card) noexcept;
    // The state word that the connection's reader has now, if the service gives it.
    static std::optional<uint32_t> ReadState(const CardConnection& card, const std::string& readerName);

protected:
    // One for each reader, in the order of their states, and last the one that reports arriving readers.
    using Entries = std::vector<pcsc::ReaderState>;

    // For listing readers and connecting to cards.
    virtual std::shared_ptr<PcscContext> GetWorkContext() = 0;
    // One try at waiting. Success means that the entries tell what changed; SCARD_E_UNKNOWN_READER that the readers
    // are no longer those of `readers`.
    virtual LONG DoWaitForChange(SCARDCONTEXT context, const ReaderStates& readers, Entries& entries) = 0;

    bool IsCancelled();
    static bool IsServiceRunning();
    // Success when the service lists exactly these readers, SCARD_E_UNKNOWN_READER when others, else its failure.
    static LONG CompareReaders(SCARDCONTEXT context, const ReaderStates& readers);

private:
    std::optional<ReaderStates> TryListReaders(SCARDCONTEXT context);
    ReaderChange Watch(SCARDCONTEXT context, ReaderStates& readers);
    ReaderChange TakeChanges(const Entries& entries, ReaderStates& readers) const;
    // False when cancelled.
    bool Pause(std::chrono::milliseconds duration);

    std::shared_ptr<PcscContext> m_pWatcherContext; // the waiting thread's own

    Mutex m_Mutex;
    ConditionVariable m_Changed;
    bool m_Cancel = false;
    std::shared_ptr<PcscContext> m_pWaitingContext; // set while a wait runs
};

} // namespace vk
