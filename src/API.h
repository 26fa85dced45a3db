// The one object behind the exports. A method checks what can be judged without a token, hands the call to its slot,
// and turns every failure into the CK_RV that it returns.
#pragma once

#include "AttributeFactory.h"
#include "SlotManager.h"
#include "Tools/Error.h"
#include "Tools/Mutex.h"

#include <atomic>
#include <string>

namespace vk {

// Major and minor number. The minor part counts hundredths, so {2, 30} reads as version 2.30.
constexpr CK_VERSION kCryptokiVersion = {2, 30};

// The entry points for tokens, objects and operations share one shape: a lambda goes to Guarded,
// which checks that the module is initialised, runs the lambda and translates exceptions. Callers
// come in through a C interface, so no exception may leave these methods. A new entry point should
// keep its whole body, argument checks included, inside that lambda.
class API
{
public:
    // Exists from the loading of the module on.
    static API& Instance() noexcept;

    // A second object would have its own initialised flag, lock and slots, and so would disagree
    // with the first about the state of the module.
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    // The module itself: API.cpp.
    CK_RV C_Initialize(CK_VOID_PTR pInitArgs);
    CK_RV C_Finalize(CK_VOID_PTR pReserved);
    // C_Finalize in a process whose other threads have ended: it only marks the module finalised, taking no lock and
    // allocating nothing.
    CK_RV FinalizeWithoutThreads(CK_VOID_PTR pReserved) noexcept;
    CK_RV C_GetInfo(CK_INFO_PTR pInfo);
    CK_RV C_vkCtrl(CK_SLOT_ID slotID, CK_ULONG operation, CK_VOID_PTR pData, CK_ULONG_PTR pulDataLen);
    CK_RV VK_GetTokenProperties(const char* pReaderName, VK_TOKEN_PROPERTIES* pProperties);

    // For the call trace. Empty when there is no such slot.
    std::string GetAppletNameBySession(CK_SESSION_HANDLE hSession);
    std::string GetAppletNameBySlot(CK_SLOT_ID slotID);

    // Dereferences the pointer without a check, so it may be called only while m_pSlotManager
    // holds an object. The reference must not be kept beyond the life of that object.
    SlotManager& GetSlotManager() { return *m_pSlotManager; }

    // Slots, tokens and sessions: APITokens.cpp.
    CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);
    // Only pulCount must be given. A null pSlotList goes on to the slot manager; by PKCS#11
    // convention it asks for the number of slots alone.
    CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
    CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
    CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
    CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount);
    CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
    // pLabel comes without a length: the definition reads it as a field of fixed size, not as a
    // string that ends in a zero.
    CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
    CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                   CK_ULONG ulNewLen);
    // pApplication and Notify are accepted for the sake of the standard signature and ignored, so
    // no callback is ever made through them.
    CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                        CK_SESSION_HANDLE_PTR phSession);
    CK_RV C_CloseSession(CK_SESSION_HANDLE hSession);
    CK_RV C_CloseAllSessions(CK_SLOT_ID slotID);
    CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
    CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    CK_RV C_Logout(CK_SESSION_HANDLE hSession);

    // Objects and keys: APIObjects.cpp.
    CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                         CK_OBJECT_HANDLE_PTR phObject);
    CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
    CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulCount);
    CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulCount);
    CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                        CK_ULONG_PTR pulObjectCount);
    CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession);
    CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                            CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                            CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);
    // pWrappedKey may be null, which is how PKCS#11 callers ask for the length first;
    // pulWrappedKeyLen may not.
    CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                    CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen);
    CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                      CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                      CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
    // The one call here that creates a key and still accepts a null phKey.
    CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen);

    // Operations: APIOperations.cpp.
    CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    // None of the pointers is judged before the slot is found, unlike in C_Digest, C_Sign and
    // C_Verify.
    CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                    CK_ULONG_PTR pulEncryptedDataLen);
    CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                          CK_ULONG_PTR pulEncryptedPartLen);
    CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedLen);
    CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                    CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
    CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                          CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
    CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen);
    CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
    CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                   CK_ULONG_PTR pulDigestLen);
    CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
    CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                 CK_ULONG_PTR pulSignatureLen);
    CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                   CK_ULONG ulSignatureLen);
    CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);

    // The extensions need no initialised module and report their own failures, so these only forward.
    static constexpr auto& pkcs7Sign = vkPKCS11xPKCS7Sign;
    // A constexpr reference to a function takes its type from the declaration, so parameters and
    // result cannot drift apart from it. A call needs no API object and does not pass through
    // Guarded, so nothing here translates an exception.
    static constexpr auto& pkcs7SignEx = vkPKCS11xPKCS7SignEx;
    static constexpr auto& pkcs7Verify = vkPKCS11xPKCS7Verify;
    static constexpr auto& pkcs7VerifyHW = vkPKCS11xPKCS7VerifyHW;
    static constexpr auto& pkcs7TrustedVerifyHW = vkPKCS11xPKCS7TrustedVerifyHW;
    static constexpr auto& pkcs7Parse = vkPKCS11xPKCS7Parse;
    static constexpr auto& pkcs7ParseEx = vkPKCS11xPKCS7ParseEx;
    static constexpr auto& getCertificateInfo = vkPKCS11xGetCertificateInfo;
    static constexpr auto& getCertificateInfoEx = vkPKCS11xGetCertificateInfoEx;
    static constexpr auto& getCertificateAttribute = vkPKCS11xGetCertificateAttribute;
    static constexpr auto& certVerify = vkPKCS11xCertVerify;
    static constexpr auto& checkCertSignature = vkPKCS11xCheckCertSignature;
    static constexpr auto& createCSR = vkPKCS11xCreateCSR;
    static constexpr auto& createCSREx = vkPKCS11xCreateCSREx;
    static constexpr auto& createCSREx2 = vkPKCS11xCreateCSREx2;
    static constexpr auto& verifyReq = vkPKCS11xVerifyReq;
    static constexpr auto& verifyReqEx = vkPKCS11xVerifyReqEx;
    static constexpr auto& genCert = vkPKCS11xGenCert;
    static constexpr auto& genCertEx = vkPKCS11xGenCertEx;
    // From here to TLSCloseConnection the members say TLS where their targets say Ssl, so a search
    // for one name finds the other only through these lines.
    static constexpr auto& TLSEstablishConnectionBegin = vkPKCS11xSslEstablishConnectionBegin;
    static constexpr auto& TLSEstablishConnectionContinue = vkPKCS11xSslEstablishConnectionContinue;
    static constexpr auto& TLSEncodeData = vkPKCS11xSslEncodeData;
    static constexpr auto& TLSDecodeData = vkPKCS11xSslDecodeData;
    static constexpr auto& TLSGetPeerCertificate = vkPKCS11xSslGetPeerCertificate;
    static constexpr auto& TLSGetPeerPublicKeyValue = vkPKCS11xSslGetPeerPublicKeyValue;
    static constexpr auto& TLSCloseConnection = vkPKCS11xSslCloseConnection;
    static constexpr auto& useHardwareHash = vkPKCS11xUseHardwareHash;
    static constexpr auto& freeBuffer = vkPKCS11xFreeBuffer;

private:
    // The incomplete type is enough to declare s_Holder below. A union does not destroy a class
    // member by itself, so the lifetime of what it holds has to be managed explicitly. As a nested
    // type it may use the private constructor and destructor.
    union Holder;

    // For the calls that leave no line of their own about an unexpected exception.
    static constexpr const char* kNoLine = nullptr;

    // Private together with the destructor, so code outside the class can neither create an API
    // object nor destroy the shared one.
    API();
    ~API();

    // What the function returns or throws; CKR_OK when it does neither.
    template <class Function>
    static CK_RV ResultOf(const Function& function, const char* call = __builtin_FUNCTION(),
                          SourcePosition where = SourcePosition::Current()) noexcept
    {
        // The whole call stays inside the try block. The function is noexcept, so an exception
        // that got past the handlers would end the host process through std::terminate.
        try {
            // Most lambdas return nothing, and "return function();" would not compile for them in
            // a function that returns CK_RV. Reaching their end therefore counts as CKR_OK.
            if constexpr (std::is_void_v<decltype(function())>) {
                function();
                return CKR_OK;
            } else {
                // A lambda with a result of its own decides the code itself, as in
                // C_WaitForSlotEvent.
                return function();
            }
        } catch (const Error& error) {
            // An expected refusal carries its code with it: a null pInfo in C_GetTokenInfo is
            // thrown as CKR_ARGUMENTS_BAD and comes back as exactly that. No line is logged here
            // for it.
            return error.Code();
        } catch (...) {
            // Null when the caller passed kNoLine. Otherwise it is the name of the entry point,
            // because the default argument __builtin_FUNCTION() is evaluated where the call is
            // written.
            if (call)
                Log({"%s: Unexpected error in %s\n", where}, call);
            // Whatever is not an Error, std::bad_alloc for example, ends up as this one code.
            return CKR_GENERAL_ERROR;
        }
    }

    // The same for the calls that need an initialised module.
    template <class Function>
    CK_RV Guarded(const Function& function, const char* call = __builtin_FUNCTION(),
                  SourcePosition where = SourcePosition::Current()) noexcept
    {
        // The check belongs inside the lambda, so that its exception is translated like one from
        // the body. Returning function() also works for void, so ResultOf still sees the result
        // type of the original lambda.
        const auto checked = [&] {
            CheckInitialized(where);
            return function();
        };
        // Both values must be handed on. Left to their defaults they would name Guarded and this
        // line instead of the entry point.
        return ResultOf(checked, call, where);
    }

    // It returns nothing, so it can refuse only by throwing. The position lets a refusal point to
    // the entry point rather than to Guarded.
    void CheckInitialized(SourcePosition where = SourcePosition::Current()) const;
    void StopSlotManager();
    // As it is noexcept, its body has to deal with every exception; one that escaped would
    // terminate the process.
    void FinalizeAtExit() noexcept;

    // Each holds its slot until the end of the caller's statement.
    LockedSlot SlotOf(CK_SESSION_HANDLE hSession) { return m_pSlotManager->GetSlotBySession(hSession); }
    // The true asks for a slot with a token in it, where C_GetSlotInfo passes false and accepts an
    // empty one. Nothing reached through the returned temporary may be kept after the statement,
    // since the slot is released there.
    LockedSlot TokenIn(CK_SLOT_ID slotID) { return m_pSlotManager->GetSlot(slotID, true); }

    // An enum rather than a bool, so that each call site says which rule it applies to attributes
    // without a value.
    enum class EmptyValues
    {
        // For templates that describe a new object or key.
        Refused,
        // For changes to an object and for search patterns, where an empty value can be meant.
        Allowed,
    };
    // Reports a bad template by throwing and copies nothing. C_GenerateKeyPair uses it directly to
    // judge two templates before it copies either.
    void CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, EmptyValues emptyValues) const;
    // Checks, then copies.
    AttributeList ReadTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, EmptyValues emptyValues) const;

    // Static, so there is one holder for the whole process, whatever the number of sessions and
    // threads.
    static Holder s_Holder;

    // Atomic because calls on other threads may read it while the module is being initialised or
    // finalised, and those calls do not take m_InitializationLock.
    std::atomic<bool> m_Initialized = false;
    // Starts at 0 and is atomic, so it too can be read without the lock.
    std::atomic<uint32_t> m_InitializingProcess = 0;
    Mutex m_InitializationLock; // held by C_Initialize and C_Finalize alone
    // Built with the object and const from then on, so threads can check templates against it at
    // the same time without a lock.
    const AttributeSizeTable m_AttributeSizes;
    // SlotOf and TokenIn dereference it unchecked and rely on Guarded having tested the module
    // first. Being declared last, it is destroyed before the table and the lock above it.
    std::unique_ptr<SlotManager> m_pSlotManager;
};

} // namespace vk
