#include "SessionManager.h"

#include <algorithm>

namespace vk {

namespace {

constexpr unsigned kSlotShift = 16;
constexpr CK_SESSION_HANDLE kIndexMask = 0xFFFF;

constexpr SessionSerial kFree = 0;
constexpr SessionSerial kReadWriteBit = 1;

CK_STATE StateOf(bool readOnly, CK_USER_TYPE user)
{
    if (readOnly)
        return user == CKU_USER ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    if (user == CKU_SO)
        return CKS_RW_SO_FUNCTIONS;
    return user == CKU_USER ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
}

} // namespace

SessionManager::HeldOperation::HeldOperation(size_t index, OperationType type,
                                             std::shared_ptr<RunningOperation> running)
    : m_Index(index), m_Type(type), m_pRunning(std::move(running)), m_Lock(m_pRunning->mutex)
{
    // The thread that we waited for may have ended it.
    Require(m_pRunning->operation, CKR_OPERATION_NOT_INITIALIZED);
}

SessionManager::SessionManager(std::shared_ptr<LoginManager> loginState)
    : m_pLoginState(std::move(loginState)), m_Entries(kMaxSessions)
{
    Assert(m_pLoginState, "pLoginState");
}

CK_SESSION_HANDLE SessionManager::MakeHandle(CK_SLOT_ID slotID, size_t index)
{
    return slotID << kSlotShift | (static_cast<CK_SESSION_HANDLE>(index + 1) & kIndexMask);
}

size_t SessionManager::GetSessionIndex(CK_SESSION_HANDLE hSession)
{
    const size_t number = hSession & kIndexMask;
    Require(number >= 1 && number <= kMaxSessions, CKR_SESSION_HANDLE_INVALID);
    return number - 1;
}

CK_SLOT_ID SessionManager::GetSlotId(CK_SESSION_HANDLE hSession)
{
    Require(hSession != CK_INVALID_HANDLE, CKR_SESSION_HANDLE_INVALID);
    return hSession >> kSlotShift;
}

CK_SESSION_HANDLE SessionManager::OpenSession(CK_SLOT_ID slotID, bool readWrite)
{
    const Mutex::Guard tableGuard(m_TableMutex);
    const auto free = std::ranges::find_if(m_Entries, [](const Entry& entry) { return entry.serial == kFree; });
    Require(free != m_Entries.end(), CKR_SESSION_COUNT);
    if (!readWrite && m_pLoginState->IsUserType(CKU_SO))
        Require(CountSessions(true) == 0, CKR_SESSION_READ_WRITE_SO_EXISTS);

    const Mutex::Guard entryGuard(free->mutex);
    free->serial = ++m_Openings << 1 | (readWrite ? kReadWriteBit : 0);
    return MakeHandle(slotID, static_cast<size_t>(free - m_Entries.begin()));
}

SessionManager::ClosedSession SessionManager::CloseSession(CK_SESSION_HANDLE hSession)
{
    Entry& entry = m_Entries[GetSessionIndex(hSession)];

    const Mutex::Guard guard(m_TableMutex);
    ClosedSession closed{entry.serial, {}};
    Require(closed.serial != kFree, CKR_SESSION_CLOSED);
    Close(entry, closed.operations);
    if (CountSessions(false) == 0)
        m_pLoginState->Logout();
    return closed;
}

SessionManager::AbandonedOperations SessionManager::CloseAllSessions()
{
    AbandonedOperations abandoned;
    const Mutex::Guard guard(m_TableMutex);
    for (Entry& entry : m_Entries) {
        if (entry.serial != kFree)
            Close(entry, abandoned);
    }
    m_pLoginState->Logout();
    return abandoned;
}

void SessionManager::Close(Entry& entry, AbandonedOperations& abandoned)
{
    const Mutex::Guard guard(entry.mutex);
    for (auto& running : entry.operations) {
        if (running)
            abandoned.push_back(std::move(running));
    }
    entry.serial = kFree;
}

size_t SessionManager::CountSessions(bool readWriteOnly) const
{
    return static_cast<size_t>(std::ranges::count_if(m_Entries, [&](const Entry& entry) {
        return readWriteOnly ? (entry.serial & kReadWriteBit) != 0 : entry.serial != kFree;
    }));
}

CK_SESSION_INFO SessionManager::GetSessionInfo(CK_SESSION_HANDLE hSession) const
{
    const SessionState session = GetSessionState(hSession);
    return {GetSlotId(hSession), session.state, CKF_SERIAL_SESSION | (session.readOnly ? 0 : CKF_RW_SESSION), 0};
}

SessionState SessionManager::GetSessionState(CK_SESSION_HANDLE hSession) const
{
    const SessionSerial serial = m_Entries[GetSessionIndex(hSession)].serial;
    Require(serial != kFree, CKR_SESSION_CLOSED);
    const bool readOnly = (serial & kReadWriteBit) == 0;
    return {hSession, serial, StateOf(readOnly, m_pLoginState->GetUserType()), readOnly};
}

bool SessionManager::IsStillOpen(const SessionState& session) const
{
    return m_Entries[GetSessionIndex(session.handle)].serial == session.serial;
}

void SessionManager::FillSessionCounts(CK_TOKEN_INFO& info) const
{
    const Mutex::Guard guard(m_TableMutex);
    info.ulMaxSessionCount = kMaxSessions;
    info.ulSessionCount = static_cast<CK_ULONG>(CountSessions(false));
    info.ulMaxRwSessionCount = kMaxSessions;
    info.ulRwSessionCount = static_cast<CK_ULONG>(CountSessions(true));
}

void SessionManager::RequireIdle(CK_SESSION_HANDLE hSession, OperationType type)
{
    Entry& entry = m_Entries[GetSessionIndex(hSession)];
    const Mutex::Guard guard(entry.mutex);
    RequireIdleEntry(entry, type);
}

// Under the entry's lock.
void SessionManager::RequireIdleEntry(const Entry& entry, OperationType type)
{
    Require(entry.serial != kFree, CKR_SESSION_CLOSED);
    Require(!entry.operations[static_cast<size_t>(type)], CKR_OPERATION_ACTIVE);
}

void SessionManager::SetOperation(CK_SESSION_HANDLE hSession, OperationType type,
                                  std::unique_ptr<ISessionOperation> operation)
{
    Entry& entry = m_Entries[GetSessionIndex(hSession)];
    auto running = std::make_shared<RunningOperation>();
    running->operation = std::move(operation);

    const Mutex::Guard guard(entry.mutex);
    RequireIdleEntry(entry, type);
    entry.operations[static_cast<size_t>(type)] = std::move(running);
}

SessionManager::HeldOperation SessionManager::GetOperation(CK_SESSION_HANDLE hSession, OperationType type)
{
    const size_t index = GetSessionIndex(hSession);
    std::shared_ptr<RunningOperation> running;
    {
        Entry& entry = m_Entries[index];
        const Mutex::Guard guard(entry.mutex);
        Require(entry.serial != kFree, CKR_SESSION_CLOSED);
        running = entry.operations[static_cast<size_t>(type)];
    }
    Require(running, CKR_OPERATION_NOT_INITIALIZED);
    return {index, type, std::move(running)};
}

CK_RV SessionManager::EndOperation(HeldOperation& held) noexcept
{
    // A context-specific login is good for one signature, made or not.
    if (held.m_Type == OperationType::Sign)
        m_pLoginState->ClearContextSpecificPin();

    // Outlives the guard below.
    const std::unique_ptr<ISessionOperation> ended = std::move(held.m_pRunning->operation);

    Entry& entry = m_Entries[held.m_Index];
    const Mutex::Guard guard(entry.mutex);
    auto& stored = entry.operations[static_cast<size_t>(held.m_Type)];
    if (stored != held.m_pRunning)
        return CKR_SESSION_CLOSED;
    stored.reset();
    return CKR_OK;
}

} // namespace vk
