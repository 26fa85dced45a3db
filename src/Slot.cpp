// Attaching and detaching, sessions, and the access rules that the other calls share.
#include "Slot.h"

namespace vk {

// The session manager shares the login state made here. This relies on m_pLoginState being
// declared before m_Sessions, so that it is built first.
Slot::Slot() : m_pLoginState(std::make_shared<LoginManager>()), m_Sessions(m_pLoginState) {}

Slot::~Slot()
{
    // The derived part is already gone here, so nothing on this path may call GetSender, which is
    // pure virtual in this class.
    InDestructor([this] { DetachApplet(); });
}

void Slot::AttachApplet(const std::string& reader, const std::shared_ptr<Applet>& applet)
{
    Assert(!reader.empty(), "reader.empty() == false");
    Assert(applet, "pApplet");

    auto factory = std::make_unique<OperationFactory>(applet);
    m_ReaderName = reader;
    // The handler captures this slot, so DetachApplet must take it back: another owner of the
    // shared applet could outlive the slot.
    applet->SetHandleProcessor([this](CK_OBJECT_HANDLE hObject) { return GetObject(hObject); });
    // The applet gets a bare pointer while the slot keeps the ownership. Moving the unique_ptr
    // below does not change the address.
    applet->SetOperationFactory(factory.get());
    m_pOperationFactory = std::move(factory);
    m_pApplet = applet;
    // Set last, because IsPresent may be asked without the lock and must not say yes before the
    // applet and its factory are in place.
    m_Present = true;
}

void Slot::DetachApplet()
{
    m_Present = false;

    // Operations and objects may refer to their driver, so they go before it.
    CloseAllSessions();
    {
        const RWLock::WriteGuard guard(m_ObjectLock);
        m_Objects = {};
    }

    // Nothing is attached on a second detach or before the first attach, and then there is nothing
    // to unhook.
    if (m_pApplet) {
        m_pApplet->SetOperationFactory(nullptr);
        m_pApplet->SetHandleProcessor(nullptr);
    }
    m_pOperationFactory.reset();
    m_pApplet.reset();
}

Applet& Slot::GetApplet() const
{
    if (!m_pApplet) {
        Log("%s: Calling PKCS function when applet not attached");
        Raise(CKR_GENERAL_ERROR);
    }
    return *m_pApplet;
}

OperationFactory& Slot::GetOperationFactory() const
{
    Assert(m_pOperationFactory, "m_pOperationFactory");
    return *m_pOperationFactory;
}

std::string Slot::GetAppletName() const
{
    // A missing applet raises CKR_GENERAL_ERROR in GetApplet. That and any failure of the applet
    // itself end as the fixed text, so the caller needs no handler.
    try {
        return std::string(GetApplet().GetAppletName());
    } catch (...) {
        return "Cannot read applet name";
    }
}

Slot::CardLock Slot::LockCard() const
{
    return GetSender()->Lock();
}

// Without the lock, a search could find a new object on the card before its maker has entered it.
Slot::CardLock Slot::LockCardIfToken(const AttributeList& objectTemplate) const
{
    return objectTemplate.HasAttributeBool(CKA_TOKEN, true) ? LockCard() : CardLock();
}

CK_SESSION_HANDLE Slot::OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags)
{
    return m_Sessions.OpenSession(slotID, (flags & CKF_RW_SESSION) != 0);
}

void Slot::CloseSession(CK_SESSION_HANDLE hSession)
{
    // Declared before the guard and so destroyed after it: what the closed session still carries
    // ends outside the object lock.
    const SessionManager::ClosedSession closed = m_Sessions.CloseSession(hSession);
    const RWLock::WriteGuard guard(m_ObjectLock);
    m_Objects.RemoveSessionObjects(closed.serial);
}

void Slot::CloseAllSessions()
{
    // Outlives the guard below for the same reason: the lock order puts a running operation and
    // the sender before the objects, so operations must not be destroyed under the object lock.
    SessionManager::AbandonedOperations abandoned;
    // Held over both steps, or the objects of a session opened in between would be lost.
    const RWLock::WriteGuard guard(m_ObjectLock);
    abandoned = m_Sessions.CloseAllSessions();
    m_Objects.RemoveAll();
}

CK_SESSION_INFO Slot::GetSessionInfo(CK_SESSION_HANDLE hSession) const
{
    return m_Sessions.GetSessionInfo(hSession);
}

// Guards the calls that make an object from a template. The session state is returned so that the
// caller can enter the new object with it.
SessionState Slot::CheckTemplateAccess(CK_SESSION_HANDLE hSession, const AttributeList& objectTemplate) const
{
    const SessionState session = m_Sessions.GetSessionState(hSession);
    if (session.readOnly)
        Require(!objectTemplate.HasAttributeBool(CKA_TOKEN, true), CKR_SESSION_READ_ONLY);
    if (objectTemplate.HasAttributeBool(CKA_PRIVATE, true))
        CheckPrivateAccess();
    return session;
}

// The same rules for an object that exists: in a read-only session a token object passes with
// Access::Use but fails with Access::Change. The private check applies to both.
void Slot::CheckObjectAccess(CK_SESSION_HANDLE hSession, const AppletObject& object, Access access) const
{
    const SessionState session = m_Sessions.GetSessionState(hSession);
    if (session.readOnly && access == Access::Change)
        Require(object.IsSessionObject(), CKR_SESSION_READ_ONLY);
    if (object.HasAttributeBool(CKA_PRIVATE, true))
        CheckPrivateAccess();
}

void Slot::CheckPrivateAccess() const
{
    // The login comes first, so an expired PIN is reported only to a caller who is logged in.
    Require(m_pLoginState->IsLoggedIn(), CKR_USER_NOT_LOGGED_IN);
    Require(GetApplet().IsPinNotExpired(), CKR_PIN_EXPIRED);
}

} // namespace vk
