#include "LoginState.h"

namespace vk {

bool LoginState::IsLoggedIn() const
{
    return m_UserType != kNobody;
}

bool LoginState::IsUserType(CK_USER_TYPE type) const
{
    return m_UserType == type;
}

CK_USER_TYPE LoginState::GetUserType() const
{
    return m_UserType;
}

Bytes LoginState::GetPin() const
{
    const RWLock::ReadGuard guard(m_Lock);
    return m_Pin;
}

Bytes LoginState::GetContextSpecificPin() const
{
    const RWLock::ReadGuard guard(m_Lock);
    return m_ContextSpecificPin;
}

LoginCredentials LoginState::GetCredentials() const
{
    const RWLock::ReadGuard guard(m_Lock);
    return {m_UserType, m_Pin, m_Replayable};
}

void LoginState::ClearContextSpecificPin()
{
    const RWLock::WriteGuard guard(m_Lock);
    Wipe(m_ContextSpecificPin);
}

void LoginState::DropLostLogin()
{
    const RWLock::WriteGuard guard(m_Lock);
    Forget();
}

void LoginState::Forget()
{
    m_UserType = kNobody;
    m_Replayable = false;
    Wipe(m_Pin);
    Wipe(m_ContextSpecificPin);
}

} // namespace vk
