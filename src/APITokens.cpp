// The calls for slots, tokens, PINs and sessions.
#include "API.h"
#include "Slot.h"
#include "Tools/Functions.h"

namespace vk {

// The lambda returns the slot manager's own code, so an outcome such as "no event" can reach the
// caller without being thrown. No slot is held during the wait.
CK_RV API::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    return Guarded([&] {
        if (pReserved || !pSlot)
            throw Error(CKR_ARGUMENTS_BAD);
        // The flag says "do not block" while the parameter says "block", hence the negation: with
        // CKF_DONT_BLOCK set, false is passed.
        return m_pSlotManager->WaitForSlotEvent(!(flags & CKF_DONT_BLOCK), *pSlot);
    });
}

CK_RV API::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    return Guarded([&] {
        Require(pulCount, CKR_ARGUMENTS_BAD);
        // The sense is turned round here as well: tokenPresent asks for slots with a token only,
        // the parameter whether empty ones are included.
        m_pSlotManager->GetSlotList(!tokenPresent, pSlotList, *pulCount);
    });
}

CK_RV API::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return Guarded([&] {
        Require(pInfo, CKR_ARGUMENTS_BAD);
        // A named variable keeps the slot held for the whole body, so presence and reader name are
        // read under one lock. The false lets an empty slot be described.
        const LockedSlot slot = m_pSlotManager->GetSlot(slotID, false);
        Log("%s: C_GetSlotInfo : Is token present in slot %lu ? %lu\n", slotID, slot->IsPresent());

        *pInfo = {};
        // The first two flags are fixed. With a token the sum is 1 + 2 + 4 = 7, without one it is
        // 6.
        pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot->IsPresent() ? CKF_TOKEN_PRESENT : 0);
        // PKCS#11 text fields have a fixed width, are filled with blanks and have no closing zero.
        CopyBlankPadded(kManufacturer, pInfo->manufacturerID);
        CopyBlankPadded(slot->GetReaderName(), pInfo->slotDescription);
    });
}

CK_RV API::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return Guarded([&] {
        Require(pInfo, CKR_ARGUMENTS_BAD);
        TokenIn(slotID)->GetTokenInfo(*pInfo);
    });
}

CK_RV API::C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    return Guarded([&] {
        Require(pulCount, CKR_ARGUMENTS_BAD);
        TokenIn(slotID)->GetMechanismList(pMechanismList, *pulCount);
    });
}

CK_RV API::C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    return Guarded([&] {
        Require(pInfo, CKR_ARGUMENTS_BAD);
        *pInfo = TokenIn(slotID)->GetMechanismInfo(type);
    });
}

CK_RV API::C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    return Guarded([&] {
        Require(pLabel, CKR_ARGUMENTS_BAD);
        // Done before the slot is taken, so a label that cannot be used never reaches the card.
        // The PIN is passed on as it came and judged further down.
        const Bytes label = PrepareLabel(pLabel, MAX_LABEL_BYTE_SIZE);
        TokenIn(slotID)->InitToken(pPin, ulPinLen, label);
    });
}

CK_RV API::C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return Guarded([&] { SlotOf(hSession)->InitPIN(hSession, pPin, ulPinLen); });
}

// Either both PINs are given with their lengths or neither is: an old PIN with a null new one
// yields CKR_ARGUMENTS_BAD.
CK_RV API::C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                    CK_ULONG ulNewLen)
{
    return Guarded([&] {
        // Without either PIN, the reader asks for them.
        if (pOldPin || pNewPin)
            Require(pOldPin && ulOldLen && pNewPin && ulNewLen, CKR_ARGUMENTS_BAD);
        SlotOf(hSession)->SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
    });
}

CK_RV API::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR /*pApplication*/, CK_NOTIFY /*Notify*/,
                         CK_SESSION_HANDLE_PTR phSession)
{
    return Guarded([&] {
        Require(phSession, CKR_ARGUMENTS_BAD);
        // PKCS#11 requires this flag in every call: CKF_RW_SESSION alone is refused.
        Require(flags & CKF_SERIAL_SESSION, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
        *phSession = TokenIn(slotID)->OpenSession(slotID, flags);
    });
}

CK_RV API::C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return Guarded([&] { SlotOf(hSession)->CloseSession(hSession); });
}

// Goes by slot and not by session, so a token must be present.
CK_RV API::C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return Guarded([&] { TokenIn(slotID)->CloseAllSessions(); });
}

CK_RV API::C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return Guarded([&] {
        Require(pInfo, CKR_ARGUMENTS_BAD);
        *pInfo = SlotOf(hSession)->GetSessionInfo(hSession);
    });
}

// Handle 0 is refused as a bad argument before any lookup. A null PIN is let through to the slot.
CK_RV API::C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return Guarded([&] {
        if (!hSession)
            throw Error(CKR_ARGUMENTS_BAD);
        SlotOf(hSession)->Login(hSession, userType, pPin, ulPinLen);
    });
}

CK_RV API::C_Logout(CK_SESSION_HANDLE hSession)
{
    return Guarded([&] { SlotOf(hSession)->Logout(hSession); });
}

} // namespace vk
