// The token as a whole: its information, mechanisms, PINs, login and vendor controls.
#include "Slot.h"
#include "Tools/Functions.h"

namespace vk {

void Slot::GetTokenInfo(CK_TOKEN_INFO& info)
{
    // Everything is zeroed first, then the text fields get blanks, since PKCS #11 pads them and
    // does not terminate them. The applet comes after these defaults so that it can overwrite
    // them.
    std::memset(&info, 0, sizeof info);
    CopyBlankPadded("", info.label);
    CopyBlankPadded(kManufacturer, info.manufacturerID);
    CopyBlankPadded("", info.model);
    CopyBlankPadded("", info.serialNumber);
    info.hardwareVersion = {1, 0};

    GetApplet().GetTokenInfo(info);

    // Added after the applet has filled the flags, so its values cannot drop this one.
    if (!m_pLoginState->IsLoggedIn())
        info.flags |= CKF_WRITE_PROTECTED;
    m_Sessions.FillSessionCounts(info);
}

void Slot::GetMechanismList(CK_MECHANISM_TYPE* pList, CK_ULONG& count) const
{
    // Without a factory the list is empty and the call succeeds, whereas GetMechanismInfo refuses
    // every type.
    if (m_pOperationFactory)
        m_pOperationFactory->GetMechanismList(pList, count);
    else
        count = 0;
}

CK_MECHANISM_INFO Slot::GetMechanismInfo(CK_MECHANISM_TYPE type) const
{
    Require(m_pOperationFactory, CKR_MECHANISM_INVALID);
    return m_pOperationFactory->GetMechanismInfo(type);
}

// Here and below, PINs are prepared before the card is locked: the biometric library may need the card meanwhile.
void Slot::InitToken(const CK_UTF8CHAR* pPin, CK_ULONG pinLength, ByteView label)
{
    const Bytes pin = GetApplet().PreparePin(CKU_SO, pPin, pinLength, PinPurpose::Login);

    const CardLock card = LockCard();
    GetApplet().InitToken(pin, label);
    // Reached only when the card accepted the initialisation; a failure leaves the sessions open.
    CloseAllSessions();
}

void Slot::InitPIN(CK_SESSION_HANDLE hSession, const CK_UTF8CHAR* pPin, CK_ULONG pinLength)
{
    // Only a read/write session of the security officer may set the user's PIN.
    Require(m_Sessions.GetSessionState(hSession).state == CKS_RW_SO_FUNCTIONS, CKR_USER_NOT_LOGGED_IN);
    GetApplet().InitPIN(GetApplet().PreparePin(CKU_USER, pPin, pinLength, PinPurpose::InitPin));
}

void Slot::SetPIN(CK_SESSION_HANDLE hSession, const CK_UTF8CHAR* pOldPin, CK_ULONG oldLength,
                  const CK_UTF8CHAR* pNewPin, CK_ULONG newLength)
{
    const SessionState session = m_Sessions.GetSessionState(hSession);
    Require(!session.readOnly, CKR_SESSION_READ_ONLY);

    // Any session not held by the security officer changes the user's PIN, even one where nobody
    // has logged in.
    const CK_USER_TYPE user = session.state == CKS_RW_SO_FUNCTIONS ? CKU_SO : CKU_USER;
    const Bytes oldPin = GetApplet().PreparePin(user, pOldPin, oldLength, PinPurpose::OldPin);
    const Bytes newPin = GetApplet().PreparePin(user, pNewPin, newLength, PinPurpose::NewPin);

    // No other thread may present the cached PIN once the card has the new one.
    const CardLock card = LockCard();
    GetApplet().SetPIN(user, oldPin, newPin);
    m_pLoginState->SetPin(user, newPin);
}

void Slot::Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG pinLength)
{
    // The result is dropped; the call is there to check the handle before a PIN is prepared.
    m_Sessions.GetSessionState(hSession);
    const Bytes pin = GetApplet().PreparePin(userType, pPin, pinLength, PinPurpose::Login);

    const CardLock card = LockCard();
    const uint64_t begun = m_pLoginState->BeginLogin(userType);
    // If the card refuses the login, the context-specific PIN is forgotten, except after a
    // CKU_VK_USER4 attempt. Commit follows the card's consent, so FinishLogin is outside this
    // rollback.
    Rollback refused([&] {
        if (userType != CKU_VK_USER4)
            m_pLoginState->ClearContextSpecificPin();
    });
    GetApplet().Login(userType, pin);
    refused.Commit();
    m_pLoginState->FinishLogin(begun, userType, pin);
}

void Slot::Logout(CK_SESSION_HANDLE hSession)
{
    m_Sessions.GetSessionState(hSession);
    const CardLock card = LockCard();
    // Tested under the card lock, so of two threads logging out at once the second is refused.
    Require(m_pLoginState->IsLoggedIn(), CKR_USER_NOT_LOGGED_IN);
    GetApplet().Logout();
    m_pLoginState->Logout();
}

void Slot::Control(CK_ULONG operation, void* pData, CK_ULONG* pulDataLen)
{
    switch (operation) {
    case VK_CTRL_GET_ISD_DATA:
        // The applet is asked only if there is a place to write the data to.
        if (const auto output = GetOutputData<IsdData>(pData, pulDataLen)) {
            IsdData data{};
            GetApplet().ReadIsdData(data);
            output.Write(data);
        }
        break;
    case VK_CTRL_PKI_ERASE_CARD: {
        const CardLock card = LockCard();
        GetApplet().Control(operation, pData, pulDataLen);
        // The login state is cleared only after the erasure succeeded, and still under the card
        // lock.
        m_pLoginState->Logout();
        break;
    }
    case VK_CTRL_SET_LABEL:
        SetLabel(pData, pulDataLen);
        break;
    default:
        GetApplet().Control(operation, pData, pulDataLen);
    }
}

void Slot::SetLabel(const void* pData, const CK_ULONG* pulDataLen)
{
    Require(pData && pulDataLen, CKR_ARGUMENTS_BAD);
    // The limit counts bytes, not characters, so a label of two-byte UTF-8 letters holds half as
    // many. A label of exactly the maximum passes.
    Require(*pulDataLen <= MAX_LABEL_BYTE_SIZE, CKR_DATA_LEN_RANGE);
    Require(GetApplet().IsPinNotExpired(), CKR_PIN_EXPIRED);
    GetApplet().SetTokenLabel(PrepareLabel(static_cast<const CK_UTF8CHAR*>(pData), *pulDataLen));
}

} // namespace vk
