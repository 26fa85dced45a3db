// One PKCS#11 slot: an applet on a card, with its login, sessions, objects and operations.
//
// Every call runs under the shared lock of the slot manager's entry; attaching and detaching hold it exclusively.
// The other locks are taken in this order: a running operation, the sender, the objects, the sessions, the login.
#pragma once

#include "Applets/Applet.h"
#include "LoginManager.h"
#include "ObjectTable.h"
#include "Operations/OperationFactory.h"
#include "SessionManager.h"

#include <atomic>
#include <string>

namespace vk {

constexpr std::string_view kManufacturer = "Norveth R.D.";

class Slot
{
public:
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    void AttachApplet(const std::string& reader, const std::shared_ptr<Applet>& applet);
    void DetachApplet();

    // May be asked without the entry's lock.
    bool IsPresent() const { return m_Present; }
    // Kept after the card has gone.
    const std::string& GetReaderName() const { return m_ReaderName; }
    std::shared_ptr<LoginState> GetLoginState() const { return m_pLoginState; }
    std::string GetAppletName() const;

    // The token and its PINs: SlotToken.cpp. The label is the 32 bytes that PrepareLabel gives.
    void GetTokenInfo(CK_TOKEN_INFO& info);
    void GetMechanismList(CK_MECHANISM_TYPE* pList, CK_ULONG& count) const;
    CK_MECHANISM_INFO GetMechanismInfo(CK_MECHANISM_TYPE type) const;
    void InitToken(const CK_UTF8CHAR* pPin, CK_ULONG pinLength, ByteView label);
    void InitPIN(CK_SESSION_HANDLE hSession, const CK_UTF8CHAR* pPin, CK_ULONG pinLength);
    void SetPIN(CK_SESSION_HANDLE hSession, const CK_UTF8CHAR* pOldPin, CK_ULONG oldLength, const CK_UTF8CHAR* pNewPin,
                CK_ULONG newLength);
    // The login is the slot's, but the caller must name one of its open sessions.
    void Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG pinLength);
    void Logout(CK_SESSION_HANDLE hSession);
    void Control(CK_ULONG operation, void* pData, CK_ULONG* pulDataLen);

    // Sessions.
    CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags);
    void CloseSession(CK_SESSION_HANDLE hSession);
    void CloseAllSessions();
    CK_SESSION_INFO GetSessionInfo(CK_SESSION_HANDLE hSession) const;

    // Objects: SlotObjects.cpp.
    CK_OBJECT_HANDLE CreateObject(CK_SESSION_HANDLE hSession, const AttributeList& objectTemplate);
    void DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
    void GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, std::span<CK_ATTRIBUTE> records);
    void SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, const AttributeList& changes);
    void FindObjectsInit(CK_SESSION_HANDLE hSession, const AttributeList& searchTemplate);
    CK_ULONG FindObjects(CK_SESSION_HANDLE hSession, std::span<CK_OBJECT_HANDLE> handles);
    void FindObjectsFinal(CK_SESSION_HANDLE hSession);

    // Operations: SlotOperations.cpp. Arguments that arrive as the caller gave them are checked here, since a bad
    // one ends the operation.
    void DigestInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism);
    void Digest(CK_SESSION_HANDLE hSession, ByteView data, CK_BYTE* pDigest, CK_ULONG& digestLength);
    void DigestUpdate(CK_SESSION_HANDLE hSession, const CK_BYTE* pPart, CK_ULONG partLength);
    void DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pDigest, CK_ULONG* pulDigestLen);

    void EncryptInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hKey);
    void Encrypt(CK_SESSION_HANDLE hSession, const CK_BYTE* pIn, CK_ULONG inLength, CK_BYTE* pOut, CK_ULONG* pulOutLen);
    void EncryptUpdate(CK_SESSION_HANDLE hSession, const CK_BYTE* pIn, CK_ULONG inLength, CK_BYTE* pOut,
                       CK_ULONG* pulOutLen);
    void EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pOut, CK_ULONG* pulOutLen);

    void DecryptInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hKey);
    void Decrypt(CK_SESSION_HANDLE hSession, const CK_BYTE* pIn, CK_ULONG inLength, CK_BYTE* pOut, CK_ULONG* pulOutLen);
    void DecryptUpdate(CK_SESSION_HANDLE hSession, const CK_BYTE* pIn, CK_ULONG inLength, CK_BYTE* pOut,
                       CK_ULONG* pulOutLen);
    void DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pOut, CK_ULONG* pulOutLen);

    void SignInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hKey);
    void Sign(CK_SESSION_HANDLE hSession, ByteView data, CK_BYTE* pSignature, CK_ULONG& signatureLength);
    void SignUpdate(CK_SESSION_HANDLE hSession, const CK_BYTE* pPart, CK_ULONG partLength);
    void SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);

    void VerifyInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hKey);
    void Verify(CK_SESSION_HANDLE hSession, ByteView data, ByteView signature);
    void VerifyUpdate(CK_SESSION_HANDLE hSession, const CK_BYTE* pPart, CK_ULONG partLength);
    void VerifyFinal(CK_SESSION_HANDLE hSession, const CK_BYTE* pSignature, CK_ULONG signatureLength);

    // Keys and random numbers: SlotKeys.cpp.
    CK_OBJECT_HANDLE GenerateKey(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism,
                                 const AttributeList& keyTemplate);
    void GenerateKeyPair(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, const AttributeList& publicTemplate,
                         const AttributeList& privateTemplate, CK_OBJECT_HANDLE& hPublicKey,
                         CK_OBJECT_HANDLE& hPrivateKey);
    // CK_INVALID_HANDLE when the mechanism returns its keys through its parameter.
    CK_OBJECT_HANDLE DeriveKey(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hBaseKey,
                               const AttributeList& keyTemplate);
    void WrapKey(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hWrappingKey,
                 CK_OBJECT_HANDLE hKey, CK_BYTE* pWrappedKey, CK_ULONG& wrappedKeyLength);
    CK_OBJECT_HANDLE UnwrapKey(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism,
                               CK_OBJECT_HANDLE hUnwrappingKey, ByteView wrappedKey, const AttributeList& keyTemplate);
    void GenerateRandom(MutableByteView out);

protected:
    Slot();
    ~Slot();

    // The attached driver's connection; CKR_DEVICE_REMOVED when there is none.
    virtual std::shared_ptr<SCSender> GetSender() const = 0;

private:
    using CardLock = SCSender::CardLock;

    Applet& GetApplet() const;
    OperationFactory& GetOperationFactory() const;

    // Makes a driver call and the change of our own state that follows from it one step for the other threads.
    CardLock LockCard() const;
    CardLock LockCardIfToken(const AttributeList& objectTemplate) const;

    enum class Access
    {
        Use,
        Change, // a token object needs a read-write session
    };
    SessionState CheckTemplateAccess(CK_SESSION_HANDLE hSession, const AttributeList& objectTemplate) const;
    void CheckObjectAccess(CK_SESSION_HANDLE hSession, const AppletObject& object, Access access) const;
    void CheckPrivateAccess() const;

    void SetLabel(const void* pData, const CK_ULONG* pulDataLen);

    ObjectPtr GetObject(CK_OBJECT_HANDLE hObject) const;
    // Returns the first of the objects' consecutive handles.
    CK_OBJECT_HANDLE AddObjects(const SessionState& session, std::initializer_list<ObjectPtr> objects);
    void RemoveObject(CK_OBJECT_HANDLE hObject);
    void SyncObjects();

    // The key of an operation, if the caller may use it for `usage`.
    ObjectPtr GetOperationKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage) const;
    std::unique_ptr<ISignatureOperation> CreateCmsSignature(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism,
                                                            CK_OBJECT_HANDLE hKey);
    ObjectPtr GetParameterKey(const CK_MECHANISM& mechanism) const;

    std::atomic<bool> m_Present = false;
    std::string m_ReaderName;
    std::shared_ptr<Applet> m_pApplet;
    std::unique_ptr<OperationFactory> m_pOperationFactory;
    const std::shared_ptr<LoginManager> m_pLoginState;
    SessionManager m_Sessions;
    ObjectTable m_Objects;
    mutable RWLock m_ObjectLock;
};

} // namespace vk
