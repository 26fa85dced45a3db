// The login state as its slot holds it: with the operations that change who is logged in.
#pragma once

#include "LoginState.h"

namespace vk {

class LoginManager : public LoginState
{
public:
    // Refuses a second login before the card is asked. The result is for FinishLogin.
    [[nodiscard]] uint64_t BeginLogin(CK_USER_TYPE type) const;
    // Records a login that the card has accepted, unless the slot's sessions were closed since it began.
    void FinishLogin(uint64_t begun, CK_USER_TYPE type, ByteView pin);
    void Logout();
    // Replaces the cached PIN if `type` is who is logged in.
    void SetPin(CK_USER_TYPE type, ByteView pin);

private:
    uint64_t m_Logouts = 0;
};

} // namespace vk
