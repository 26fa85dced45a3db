// A slot's sessions and the operations that they have running. Calls in different sessions share no lock.
#pragma once

#include "LoginManager.h"
#include "Operations/ISessionOperation.h"
#include "Tools/Error.h"
#include "Tools/Mutex.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace vk {

enum class OperationType
{
    Digest,
    Sign,
    Verify,
    Encrypt,
    Decrypt,
    Find,
};

// Tells a session from the earlier and later ones that have the same handle.
using SessionSerial = uint64_t;

struct SessionState
{
    CK_SESSION_HANDLE handle;
    SessionSerial serial;
    CK_STATE state;
    bool readOnly;
};

class SessionManager
{
    struct RunningOperation
    {
        Mutex mutex;
        std::unique_ptr<ISessionOperation> operation; // null once it has ended
    };

public:
    static constexpr size_t kMaxSessions = 128;

    // A running operation, kept alive and closed to other threads while it is held.
    class HeldOperation
    {
    public:
        template <class Interface>
        Interface& As() const;

    private:
        friend class SessionManager;

        HeldOperation(size_t index, OperationType type, std::shared_ptr<RunningOperation> running);

        size_t m_Index;
        OperationType m_Type;
        std::shared_ptr<RunningOperation> m_pRunning;
        std::unique_lock<Mutex> m_Lock;
    };

    // An operation may talk to the card when it is destroyed, so the caller releases these with no lock held.
    using AbandonedOperations = std::vector<std::shared_ptr<RunningOperation>>;

    struct ClosedSession
    {
        SessionSerial serial;
        AbandonedOperations operations;
    };

    explicit SessionManager(std::shared_ptr<LoginManager> loginState);

    static CK_SESSION_HANDLE MakeHandle(CK_SLOT_ID slotID, size_t index);
    static size_t GetSessionIndex(CK_SESSION_HANDLE hSession);
    static CK_SLOT_ID GetSlotId(CK_SESSION_HANDLE hSession);

    CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slotID, bool readWrite);
    // The login ends with the last session, before another can be opened. The card is not told.
    ClosedSession CloseSession(CK_SESSION_HANDLE hSession);
    [[nodiscard]] AbandonedOperations CloseAllSessions();

    CK_SESSION_INFO GetSessionInfo(CK_SESSION_HANDLE hSession) const;
    SessionState GetSessionState(CK_SESSION_HANDLE hSession) const;
    bool IsStillOpen(const SessionState& session) const;
    void FillSessionCounts(CK_TOKEN_INFO& info) const;

    // Before an operation is made: a driver may begin its work on the card as it makes one, which would void the
    // operation that runs.
    void RequireIdle(CK_SESSION_HANDLE hSession, OperationType type);
    // Refuses the operation still when another thread has stored one of its kind since RequireIdle.
    void SetOperation(CK_SESSION_HANDLE hSession, OperationType type, std::unique_ptr<ISessionOperation> operation);
    HeldOperation GetOperation(CK_SESSION_HANDLE hSession, OperationType type);
    // Destroys the operation. The result only tells whether its session was closed meanwhile.
    CK_RV EndOperation(HeldOperation& held) noexcept;

private:
    // A cache line apart, so that busy sessions do not slow each other down.
    struct alignas(64) Entry
    {
        // Zero while the entry is free; the lowest bit marks a read-write session. Changes under both locks.
        std::atomic<SessionSerial> serial = 0;
        Mutex mutex;
        std::array<std::shared_ptr<RunningOperation>, static_cast<size_t>(OperationType::Find) + 1> operations;
    };

    static void Close(Entry& entry, AbandonedOperations& abandoned);
    static void RequireIdleEntry(const Entry& entry, OperationType type);
    size_t CountSessions(bool readWriteOnly) const;

    const std::shared_ptr<LoginManager> m_pLoginState;
    std::vector<Entry> m_Entries;
    mutable Mutex m_TableMutex;
    SessionSerial m_Openings = 0;
};

template <class Interface>
Interface& SessionManager::HeldOperation::As() const
{
    auto* const operation = dynamic_cast<Interface*>(m_pRunning->operation.get());
    Require(operation, CKR_GENERAL_ERROR);
    return *operation;
}

} // namespace vk
