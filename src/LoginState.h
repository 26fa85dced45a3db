// Who is logged in on a slot's token, and the PINs that its driver needs again after the login.
#pragma once

#include "Tools/Bytes.h"
#include "Tools/RWLock.h"

#include <vkPKCS11.h>

#include <atomic>

namespace vk {

constexpr CK_USER_TYPE kNobody = 0xFFFFFFFF;

struct LoginCredentials
{
    CK_USER_TYPE userType = kNobody; // CKU_SO, CKU_USER or kNobody
    Bytes pin;                       // in the form of Applet::PreparePin
    // False after CKU_VK_SO_RESPONSE: a response fits one challenge, and presenting it again costs a try.
    bool replayable = false;
};

class LoginState
{
public:
    bool IsLoggedIn() const;
    bool IsUserType(CK_USER_TYPE type) const;
    CK_USER_TYPE GetUserType() const;
    Bytes GetPin() const;
    Bytes GetContextSpecificPin() const;
    LoginCredentials GetCredentials() const;

    void ClearContextSpecificPin();

    // For a driver whose card has lost the login and cannot be given it again, as when it rejects the cached PIN:
    // nobody is logged in afterwards, so that PIN is never presented again and the application can log in anew.
    void DropLostLogin();

protected:
    // The caller holds the lock for writing.
    void Forget();

    mutable RWLock m_Lock;
    // Changes under the lock, and is read without it: nearly every call asks.
    std::atomic<CK_USER_TYPE> m_UserType = kNobody;
    Bytes m_Pin;
    bool m_Replayable = false;
    Bytes m_ContextSpecificPin;
};

} // namespace vk
