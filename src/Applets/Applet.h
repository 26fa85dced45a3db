// The base of every applet driver. What a driver does not override gives CKR_FUNCTION_NOT_SUPPORTED, which the
// operation factory takes as its cue to try software.
//
// Several threads may be inside a driver at once. A card transaction excludes the others, so state that is touched
// only inside transactions needs no lock of its own.
#pragma once

#include "Applets/AppletFSReader.h"
#include "Applets/AppletObject.h"
#include "Applets/Offer.h"
#include "LoginState.h"
#include "Operations/ICryptoOperation.h"
#include "Operations/IDigestOperation.h"
#include "Operations/ISignatureOperation.h"
#include "SC/SCSender.h"
#include "Tools/Mechanism.h"

#include <string_view>

namespace vk {

class OperationFactory;
class ProtectedAuthentification;

enum class PinPurpose
{
    Login, // also the SO PIN of C_InitToken
    NewPin,
    OldPin,
    InitPin,
};

class Applet
{
public:
    using HandleProcessor = std::function<ObjectPtr(CK_OBJECT_HANDLE)>;

    Applet(std::shared_ptr<SCSender> sender, std::shared_ptr<LoginState> loginState,
           std::shared_ptr<ProtectedAuthentification> protectedAuthentification);
    virtual ~Applet() = default;
    Applet(const Applet&) = delete;
    Applet& operator=(const Applet&) = delete;

    // Attaching.
    virtual std::string_view GetAppletName() const = 0;
    virtual void SetSkipSelfTests(bool /*skip*/) {}
    virtual void SetExtendedSelfTests(bool /*extended*/) {}
    virtual void RegisterMechanisms(const MechanismRegistrar& /*add*/) {}
    void SetOperationFactory(OperationFactory* factory);
    void SetHandleProcessor(HandleProcessor processor);

    // The token and its PINs. PINs are in the form that PreparePin gives; labels are 32 bytes of Windows-1251.
    // Login runs before the login state knows the user.
    virtual Bytes PreparePin(CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG pinLength, PinPurpose purpose);
    virtual void Login(CK_USER_TYPE userType, ByteView pin);
    virtual void Logout();
    virtual void InitPIN(ByteView pin);
    virtual void SetPIN(CK_USER_TYPE userType, ByteView oldPin, ByteView newPin);
    virtual bool IsPinNotExpired() { return true; }
    virtual void InitToken(ByteView soPin, ByteView label);
    virtual void SetTokenLabel(ByteView label);
    virtual void GetTokenInfo(CK_TOKEN_INFO& info);

    // Objects.
    virtual void CheckObjectTemplate(const AttributeList& /*sessionObjectTemplate*/) {}
    virtual ObjectPtr CreateObject(const AttributeList& objectTemplate);
    virtual bool CanDestroyObject(const ObjectPtr& /*object*/) { return true; }
    virtual void DestroyObject(const ObjectPtr& object);
    virtual void SetAttributeValue(const ObjectPtr& object, const AttributeList& changes);
    virtual std::unique_ptr<AppletFSReader> CreateFSReader() = 0;

    // Operations. They outlive the call, and the caller's mechanism does not. A driver declines what software may
    // serve in its place by returning Decline(code).
    virtual Offer<std::unique_ptr<IDigestOperation>> CreateDigestOperation(const CK_MECHANISM& mechanism);
    virtual Offer<std::unique_ptr<ISignatureOperation>> CreateSignOperation(const CK_MECHANISM& mechanism,
                                                                            const ObjectPtr& key);
    virtual Offer<std::unique_ptr<ISignatureOperation>> CreateVerifyOperation(const CK_MECHANISM& mechanism,
                                                                              const ObjectPtr& key);
    virtual Offer<std::unique_ptr<ICryptoOperation>> CreateEncryptOperation(const CK_MECHANISM& mechanism,
                                                                            const ObjectPtr& key);
    virtual Offer<std::unique_ptr<ICryptoOperation>> CreateDecryptOperation(const CK_MECHANISM& mechanism,
                                                                            const ObjectPtr& key);

    // Keys. `parameterKey` is the key that the mechanism's parameter names, or null. A null pWrappedKey asks for
    // the size. A derivation that hands all its keys to `keyCreator` returns null. Key pairs have no software to
    // fall back on.
    virtual Offer<ObjectPtr> GenerateKey(const CK_MECHANISM& mechanism, const AttributeList& keyTemplate);
    virtual KeyPair GenerateKeyPair(const CK_MECHANISM& mechanism, const AttributeList& publicTemplate,
                                    const AttributeList& privateTemplate);
    virtual Offer<> WrapKey(const CK_MECHANISM& mechanism, const ObjectPtr& wrappingKey, const ObjectPtr& key,
                            const ObjectPtr& parameterKey, CK_BYTE* pWrappedKey, CK_ULONG& wrappedKeyLength);
    virtual Offer<ObjectPtr> UnwrapKey(const CK_MECHANISM& mechanism, const ObjectPtr& unwrappingKey,
                                       const ObjectPtr& parameterKey, ByteView wrappedKey,
                                       const AttributeList& keyTemplate);
    virtual Offer<ObjectPtr> DeriveKey(const CK_MECHANISM& mechanism, const ObjectPtr& baseKey,
                                       const AttributeList& keyTemplate, const KeyCreator& keyCreator);
    virtual Offer<> GenerateRandom(MutableByteView out);

    // Vendor control.
    virtual void Control(CK_ULONG operation, void* pData, CK_ULONG* pulDataLen);
    virtual void InitPrng();
    virtual void DoTests();
    virtual void ReadIsdData(IsdData& data);

    // Runs a sequence of commands in one transaction with the applet selected, and returns what it returns.
    template <class Function>
    auto ExecuteInTransaction(Function&& function)
    {
        const ScopedTransaction transaction(scComm);
        SelectApplet();
        OnAfterSelect();
        return function();
    }

    template <class... Functions>
    void ExecuteAllInTransaction(Functions&&... functions)
    {
        static_assert(sizeof...(functions) > 0);
        ExecuteInTransaction([&] { (functions(), ...); });
    }

    // The function returns a status word for CheckStatusWord.
    template <class Function>
    void ExecuteCheckedInTransaction(Function&& function)
    {
        ExecuteInTransaction([&] { CheckStatusWord(function()); });
    }

protected:
    virtual void SelectApplet() = 0;
    virtual void OnAfterSelect() {}
    virtual void CheckStatusWord(StatusWord status);

    OperationFactory& GetOperationFactory() const;
    ProtectedAuthentification& GetProtectedAuthentification() const;
    // The slot's object for a handle inside a mechanism parameter, if the caller may use it.
    ObjectPtr GetObjectByHandle(CK_OBJECT_HANDLE handle) const;

    const std::shared_ptr<SCSender> scComm;
    const std::shared_ptr<LoginState> pLoginState;
    const std::shared_ptr<ProtectedAuthentification> pProtectedAuthentification;

private:
    OperationFactory* m_pOperationFactory = nullptr;
    HandleProcessor m_HandleProcessor;
};

} // namespace vk
