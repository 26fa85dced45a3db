#include "LoginManager.h"

#include "Tools/Error.h"

namespace vk {

namespace {

// Who is logged in after a login of this type, if it changes that at all.
CK_USER_TYPE UserOf(CK_USER_TYPE loginType)
{
    if (loginType == CKU_VK_SO_RESPONSE)
        return CKU_SO;
    return loginType == CKU_SO || loginType == CKU_USER ? loginType : kNobody;
}

} // namespace

uint64_t LoginManager::BeginLogin(CK_USER_TYPE type) const
{
    const RWLock::ReadGuard guard(m_Lock);
    Require(UserOf(type) == kNobody || !IsLoggedIn(), CKR_USER_ALREADY_LOGGED_IN);
    return m_Logouts;
}

void LoginManager::FinishLogin(uint64_t begun, CK_USER_TYPE type, ByteView pin)
{
    const RWLock::WriteGuard guard(m_Lock);
    Require(begun == m_Logouts, CKR_SESSION_CLOSED);

    if (type == CKU_CONTEXT_SPECIFIC) {
        m_ContextSpecificPin = ToBytes(pin);
    } else if (UserOf(type) != kNobody) {
        m_Pin = ToBytes(pin);
        m_Replayable = type != CKU_VK_SO_RESPONSE;
        m_UserType = UserOf(type);
    }
}

void LoginManager::Logout()
{
    const RWLock::WriteGuard guard(m_Lock);
    Forget();
    ++m_Logouts;
}

void LoginManager::SetPin(CK_USER_TYPE type, ByteView pin)
{
    const RWLock::WriteGuard guard(m_Lock);
    if (IsUserType(type)) {
        m_Pin = ToBytes(pin);
        m_Replayable = true;
    }
}

} // namespace vk
