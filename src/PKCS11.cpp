// The function list, and the exports for the module, its slots, sessions and objects.
#include "PKCS11.h"

#include "Extensions/Extensions.h"
#include "Platform/Departure.h"
#include "Tools/Functions.h"

#include <cstring>

using namespace vk;
using namespace vk::trace;

namespace {

// Naming the field makes the compiler refuse an entry that is out of place.
#define ENTRY(function) .function = (function)

// The module's own table, fixed at compile time. Callers get a copy, so it can serve to detect and
// undo changes in that copy, and it is what the extensions receive. The entries must follow the
// order of the struct's fields, yet a field that is left out still compiles and is null, and a
// caller going through the table would then jump to address zero. Functions that answer
// NotSupported or NotParallel must stay listed for that reason. C_vkCtrl and VK_GetTokenProperties
// have no entry and are reached by name.
constexpr CK_FUNCTION_LIST kFunctionList = {
    .version = kCryptokiVersion,
    ENTRY(C_Initialize),
    ENTRY(C_Finalize),
    ENTRY(C_GetInfo),
    ENTRY(C_GetFunctionList),
    ENTRY(C_GetSlotList),
    ENTRY(C_GetSlotInfo),
    ENTRY(C_GetTokenInfo),
    ENTRY(C_GetMechanismList),
    ENTRY(C_GetMechanismInfo),
    ENTRY(C_InitToken),
    ENTRY(C_InitPIN),
    ENTRY(C_SetPIN),
    ENTRY(C_OpenSession),
    ENTRY(C_CloseSession),
    ENTRY(C_CloseAllSessions),
    ENTRY(C_GetSessionInfo),
    ENTRY(C_GetOperationState),
    ENTRY(C_SetOperationState),
    ENTRY(C_Login),
    ENTRY(C_Logout),
    ENTRY(C_CreateObject),
    ENTRY(C_CopyObject),
    ENTRY(C_DestroyObject),
    ENTRY(C_GetObjectSize),
    ENTRY(C_GetAttributeValue),
    ENTRY(C_SetAttributeValue),
    ENTRY(C_FindObjectsInit),
    ENTRY(C_FindObjects),
    ENTRY(C_FindObjectsFinal),
    ENTRY(C_EncryptInit),
    ENTRY(C_Encrypt),
    ENTRY(C_EncryptUpdate),
    ENTRY(C_EncryptFinal),
    ENTRY(C_DecryptInit),
    ENTRY(C_Decrypt),
    ENTRY(C_DecryptUpdate),
    ENTRY(C_DecryptFinal),
    ENTRY(C_DigestInit),
    ENTRY(C_Digest),
    ENTRY(C_DigestUpdate),
    ENTRY(C_DigestKey),
    ENTRY(C_DigestFinal),
    ENTRY(C_SignInit),
    ENTRY(C_Sign),
    ENTRY(C_SignUpdate),
    ENTRY(C_SignFinal),
    ENTRY(C_SignRecoverInit),
    ENTRY(C_SignRecover),
    ENTRY(C_VerifyInit),
    ENTRY(C_Verify),
    ENTRY(C_VerifyUpdate),
    ENTRY(C_VerifyFinal),
    ENTRY(C_VerifyRecoverInit),
    ENTRY(C_VerifyRecover),
    ENTRY(C_DigestEncryptUpdate),
    ENTRY(C_DecryptDigestUpdate),
    ENTRY(C_SignEncryptUpdate),
    ENTRY(C_DecryptVerifyUpdate),
    ENTRY(C_GenerateKey),
    ENTRY(C_GenerateKeyPair),
    ENTRY(C_WrapKey),
    ENTRY(C_UnwrapKey),
    ENTRY(C_DeriveKey),
    ENTRY(C_SeedRandom),
    ENTRY(C_GenerateRandom),
    ENTRY(C_GetFunctionStatus),
    ENTRY(C_CancelFunction),
    ENTRY(C_WaitForSlotEvent),
};

#undef ENTRY

// What callers get. They may write into it, as the type allows, so it is not the module's own list.
constinit CK_FUNCTION_LIST g_FunctionList = kFunctionList;

} // namespace

// Does not call API::Instance() itself, as PKCS #11 lets a caller fetch the list before
// C_Initialize. It holds its own CallTrace instead of going through Traced. Every successful call
// gives out the same address, which has static storage and is not to be freed. So when one
// component replaces the C_Sign entry, the next call from anywhere in the process puts the
// module's C_Sign back for everyone who holds the pointer.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    Log("%s: C_GetFuncionList\n");
    CallTrace callTrace(__func__);
    // Tested once callTrace exists, so that the refusal is recorded too, and before the table is
    // compared or repaired.
    if (!ppFunctionList)
        return callTrace.SetResult(CKR_ARGUMENTS_BAD);

    // Each call gives back the entries that a caller has overwritten. A list that is intact is not written, so that
    // threads reading it meanwhile see no change.
    if (std::memcmp(&g_FunctionList, &kFunctionList, sizeof kFunctionList) != 0)
        std::memcpy(&g_FunctionList, &kFunctionList, sizeof kFunctionList);
    *ppFunctionList = &g_FunctionList;
    // Formatted after the pointer has been stored, so that the trace can show what the caller
    // receives.
    return callTrace.SetResult(CKR_OK, {FormatFunctionList(ppFunctionList)});
}

CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    // Runs before the API initialises and on each call, even one that then fails. The extensions
    // get the constant list, so entries that an application has overwritten in g_FunctionList do
    // not reach them.
    SetExtensionsFunctionList(&kFunctionList);
    return Traced(__func__, {}, [&] { return API::Instance().C_Initialize(pInitArgs); }, {FormatInitArgs(pInitArgs)});
}

// Has two ways out, and the choice comes before Traced. Inside the lambda it would come too late,
// because Traced would already be at work on the trace.
CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    // Called from a DllMain at the end of the process, whose other threads may have been ended holding a lock or the
    // heap: not even the trace may be written.
    if (platform::HaveOtherThreadsEnded())
        return API::Instance().FinalizeWithoutThreads(pReserved);
    // The ordinary end, with the other threads still alive. Both ways pass pReserved on unchanged
    // and leave judging it to the API.
    return Traced(__func__, {}, [&] { return API::Instance().C_Finalize(pReserved); },
                  {FormatPointer("pReserved", pReserved)});
}

// Shows the pattern of the exports below. __func__ is passed from here because inside the lambda
// it would name the lambda's own call operator. The lambda captures by reference, which holds as
// long as Traced runs it before returning, while the parameters still exist. The method is called
// on API::Instance(), so the equal name does not lead back into this export. The lookup is empty,
// since the call names neither a slot nor a session.
CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return Traced(__func__, {}, [&] { return API::Instance().C_GetInfo(pInfo); }, {FormatInfo(pInfo)});
}

// pulCount carries the buffer's size in and the number of slots out. The trace takes the array's
// length from the same pointer, so both must be passed together. A null pSlotList is the usual way
// to ask for the number alone.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    return Traced(__func__, {}, [&] { return API::Instance().C_GetSlotList(tokenPresent, pSlotList, pulCount); },
                  {FormatBool("tokenPresent", tokenPresent)},
                  {FormatULongArray("pSlotList", pSlotList, pulCount), FormatULongPtr("pulCount", pulCount)});
}

// The slot ID serves twice, for the call and for BySlot, which finds the applet's name without a
// session being open.
CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return Traced(__func__, BySlot(slotID), [&] { return API::Instance().C_GetSlotInfo(slotID, pInfo); },
                  {FormatULong("slotID", slotID)}, {FormatSlotInfo(pInfo)});
}

// Differs from C_GetSlotInfo in what it describes, the token in the slot and not the slot, so it
// fills another struct and needs another formatter.
CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return Traced(__func__, BySlot(slotID), [&] { return API::Instance().C_GetTokenInfo(slotID, pInfo); },
                  {FormatULong("slotID", slotID)}, {FormatTokenInfo(pInfo)});
}

// Uses the same convention as C_GetSlotList, with one count for both directions. The entries are
// mechanism types, so FormatMechanismList takes the place of the plain number array.
CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    return Traced(__func__, BySlot(slotID),
                  [&] { return API::Instance().C_GetMechanismList(slotID, pMechanismList, pulCount); },
                  {FormatULong("slotID", slotID)},
                  {FormatMechanismList(pMechanismList, pulCount), FormatULongPtr("pulCount", pulCount)});
}

// The caller chooses one type, typically from the list of C_GetMechanismList, and the answer goes
// into the single struct at pInfo.
CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    return Traced(__func__, BySlot(slotID), [&] { return API::Instance().C_GetMechanismInfo(slotID, type, pInfo); },
                  {FormatULong("slotID", slotID)}, {FormatMechanismType("type", type), FormatMechanismInfo(pInfo)});
}

// The trace is handed the PIN's argument names as plain text, so neither the PIN nor its length
// reaches it from here. pLabel comes without a length because PKCS #11 gives it a fixed width,
// padded and without a terminating null. It must be formatted with that width, as a search for the
// null would run past the caller's buffer.
CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    return Traced(
        __func__, BySlot(slotID), [&] { return API::Instance().C_InitToken(slotID, pPin, ulPinLen, pLabel); },
        {FormatULong("slotID", slotID), "pPin", "ulPinLen", FormatFixedText("pLabel", pLabel, MAX_LABEL_BYTE_SIZE)});
}

// Needs a session and not a slot, unlike C_InitToken. The PIN again appears in the trace by name
// alone.
CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return Traced(__func__, BySession(hSession), [&] { return API::Instance().C_InitPIN(hSession, pPin, ulPinLen); },
                  {FormatULong("hSession", hSession), "pPin", "ulPinLen"});
}

// Old and new PIN have the same types, so swapped arguments would compile without a word. The
// order is old pointer, old length, new pointer, new length, and none of the four values is given
// to the trace.
CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); },
                  {FormatULong("hSession", hSession), "pOldPin", "ulOldLen", "pNewPin", "ulNewLen"});
}

// The applet is looked up by slot because the session does not exist until the call has succeeded.
// Notify and pApplication are passed on as they are, and the trace is given them as bare pointers.
CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession)
{
    return Traced(__func__, BySlot(slotID),
                  [&] { return API::Instance().C_OpenSession(slotID, flags, pApplication, Notify, phSession); },
                  {FormatULong("slotID", slotID), FormatULong("flags", flags),
                   FormatPointer("pApplication", pApplication), FormatPointer("Notify", Notify)},
                  {FormatULongPtr("phSession", phSession)});
}

// The applet's name has to be found before the call: once the session is closed, its handle no
// longer leads to an applet. Plain BySession would leave beforeCall unset.
CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return Traced(__func__, ByClosingSession(hSession), [&] { return API::Instance().C_CloseSession(hSession); },
                  {FormatULong("hSession", hSession)});
}

// Looks up by slot, and the slot outlasts its sessions, so the early lookup of C_CloseSession is
// not needed here.
CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return Traced(__func__, BySlot(slotID), [&] { return API::Instance().C_CloseAllSessions(slotID); },
                  {FormatULong("slotID", slotID)});
}

// Only reads the session, so the handle is as good for the lookup after the call as before it.
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return Traced(__func__, BySession(hSession), [&] { return API::Instance().C_GetSessionInfo(hSession, pInfo); },
                  {FormatULong("hSession", hSession)}, {FormatSessionInfo(pInfo)});
}

// NotSupported takes the place of the lambda, so no API method runs. The commented-out parameters
// are not read and the caller's length is left as it was.
CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR /*pOperationState*/,
                          CK_ULONG_PTR /*pulOperationStateLen*/)
{
    return Traced(__func__, BySession(hSession), NotSupported, {FormatULong("hSession", hSession)},
                  {"pOperationState", "pulOperationStateLen"});
}

// The counterpart of C_GetOperationState, refused in the same way: neither the state nor the two
// key handles are looked at.
CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR /*pOperationState*/, CK_ULONG /*ulOperationStateLen*/,
                          CK_OBJECT_HANDLE /*hEncryptionKey*/, CK_OBJECT_HANDLE /*hAuthenticationKey*/)
{
    return Traced(__func__, BySession(hSession), NotSupported,
                  {FormatULong("hSession", hSession), "pOperationState", "ulOperationStateLen", "hEncryptionKey",
                   "hAuthenticationKey"});
}

// The user type is traced by value because it tells which login was tried, while the PIN and its
// length stay names.
CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_Login(hSession, userType, pPin, ulPinLen); },
                  {FormatULong("hSession", hSession), FormatUserType(userType), "pPin", "ulPinLen"});
}

// The session stays open after a logout, so the ordinary BySession is enough.
CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return Traced(__func__, BySession(hSession), [&] { return API::Instance().C_Logout(hSession); },
                  {FormatULong("hSession", hSession)});
}

// ulCount bounds the template for the API and the trace alike. phObject receives the new handle
// and is therefore listed with the outputs.
CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_CreateObject(hSession, pTemplate, ulCount, phObject); },
                  {FormatULong("hSession", hSession), FormatTemplate("pTemplate", pTemplate, ulCount)},
                  {FormatULongPtr("phObject", phObject)});
}

// Refused, but the template is still formatted, so pTemplate and ulCount must describe readable
// attributes even here. phNewObject is not written.
CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR /*phNewObject*/)
{
    return Traced(__func__, BySession(hSession), NotSupported,
                  {FormatULong("hSession", hSession), FormatULong("hObject", hObject),
                   FormatTemplate("pTemplate", pTemplate, ulCount)});
}

// Takes the object's handle by value, so the trace can still show the number after the object is
// gone.
CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return Traced(__func__, BySession(hSession), [&] { return API::Instance().C_DestroyObject(hSession, hObject); },
                  {FormatULong("hSession", hSession), FormatULong("hObject", hObject)});
}

// pulSize is left untouched, so a caller must check the result before reading it.
CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR /*pulSize*/)
{
    return Traced(__func__, BySession(hSession), NotSupported,
                  {FormatULong("hSession", hSession), FormatULong("hObject", hObject)});
}

// The template works both ways: it brings the wanted types and buffers, and takes back values and
// lengths. That is why it goes through FormatOutputTemplate and not FormatTemplate.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_GetAttributeValue(hSession, hObject, pTemplate, ulCount); },
                  {FormatULong("hSession", hSession), FormatULong("hObject", hObject),
                   FormatOutputTemplate("pTemplate", pTemplate, ulCount)});
}

// Here the template is input alone, so FormatTemplate is the fitting formatter, in contrast to
// C_GetAttributeValue.
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_SetAttributeValue(hSession, hObject, pTemplate, ulCount); },
                  {FormatULong("hSession", hSession), FormatULong("hObject", hObject),
                   FormatTemplate("pTemplate", pTemplate, ulCount)});
}

// Begins a search that C_FindObjects reads in batches and C_FindObjectsFinal ends. An empty
// template, with ulCount 0, is the usual way to match every object the session can see.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_FindObjectsInit(hSession, pTemplate, ulCount); },
                  {FormatULong("hSession", hSession), FormatTemplate("pTemplate", pTemplate, ulCount)});
}

// The array is traced with the returned count and not with ulMaxObjectCount. With room for 10 and
// 3 handles found, the trace may read 3 entries, as the other 7 were never filled. A count of 0
// tells the caller that the search is exhausted.
CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount); },
                  {FormatULong("hSession", hSession), FormatULong("ulMaxObjectCount", ulMaxObjectCount)},
                  {FormatULongArray("phObject", phObject, pulObjectCount)});
}

// Ends the search but not the session, so the lookup needs no special order.
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return Traced(__func__, BySession(hSession), [&] { return API::Instance().C_FindObjectsFinal(hSession); },
                  {FormatULong("hSession", hSession)});
}

// A leftover of parallel sessions in PKCS #11: the answer is fixed and no API method runs.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession)
{
    return Traced(__func__, BySession(hSession), NotParallel, {FormatULong("hSession", hSession)});
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession)
{
    return Traced(__func__, BySession(hSession), NotParallel, {FormatULong("hSession", hSession)});
}

// Which slot had the event is known only when the call returns, through pSlot, so there is no slot
// to look an applet up by.
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    return Traced(__func__, {}, [&] { return API::Instance().C_WaitForSlotEvent(flags, pSlot, pReserved); },
                  {FormatULong("flags", flags)},
                  {FormatULongPtr("pSlot", pSlot), FormatPointer("pReserved", pReserved)});
}

// An extra call beside the standard ones. The control code has its own formatter, while the data
// and its length are given to the trace as names, without contents.
CK_RV C_vkCtrl(CK_SLOT_ID slotID, CK_ULONG operation, CK_VOID_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return Traced(__func__, BySlot(slotID),
                  [&] { return API::Instance().C_vkCtrl(slotID, operation, pData, pulDataLen); },
                  {FormatULong("slot", slotID), FormatControlCode(operation), "pData", "ulDataLen"});
}

// Calls the API directly, without Traced, and so leaves no call record of its own. The token is
// chosen by the reader's name, so neither a slot ID nor a session is needed.
CK_RV VK_GetTokenProperties(const char* pReaderName, VK_TOKEN_PROPERTIES* pProperties)
{
    return API::Instance().VK_GetTokenProperties(pReaderName, pProperties);
}
