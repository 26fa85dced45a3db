// The driver of the second-generation GOST applet.
#pragma once

#include "Applets/Applet.h"
#include "Applets/Ferrox2/FX2Object.h"
#include "Applets/Ferrox2/FX2ProtectedChannel.h"
#include "Applets/Ferrox2/FX2SignatureOperation.h"
#include "Applets/Ferrox2/FX2VerifyCertificate.h"

namespace vk::FX2 {

// The generic layer calls the overrides, which check roles and templates on the host and then do
// their card work through m_pAPDU inside a transaction. The private helpers that talk to the card
// mostly expect their caller to have opened that transaction, so check this before calling one
// from a new place.
class Ferrox2 : public Applet
{
public:
    Ferrox2(std::shared_ptr<SCSender> sender, std::shared_ptr<LoginState> loginState,
            std::shared_ptr<ProtectedAuthentification> protectedAuthentification);

    std::string_view GetAppletName() const override { return "GOST 2"; }

    // Ferrox2.cpp
    Bytes PreparePin(CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG pinLength, PinPurpose purpose) override;
    // Passes the PIN on as it is, with no conversion or digest, so the SO's PIN has to arrive in
    // the form that PreparePin returns.
    void Login(CK_USER_TYPE userType, ByteView pin) override;
    void Logout() override;
    void InitPIN(ByteView pin) override;
    void SetPIN(CK_USER_TYPE userType, ByteView oldPin, ByteView newPin) override;
    void InitToken(ByteView soPin, ByteView label) override;
    void SetTokenLabel(ByteView label) override;
    void GetTokenInfo(CK_TOKEN_INFO& info) override;

    // Ferrox2Control.cpp
    void Control(CK_ULONG operation, void* pData, CK_ULONG* pulDataLen) override;

    // Ferrox2Objects.cpp
    ObjectPtr CreateObject(const AttributeList& objectTemplate) override;
    // False for the two virtual keys, which belong to the driver and live as long as it does.
    bool CanDestroyObject(const ObjectPtr& object) override;
    void DestroyObject(const ObjectPtr& object) override;
    // Needs an object with a file on the card; one with an empty ID trips an assertion.
    void SetAttributeValue(const ObjectPtr& object, const AttributeList& changes) override;
    std::unique_ptr<AppletFSReader> CreateFSReader() override;
    // Declines a mechanism it does not know by returning an Offer. GenerateKeyPair returns a plain
    // KeyPair and so has to raise instead.
    Offer<ObjectPtr> GenerateKey(const CK_MECHANISM& mechanism, const AttributeList& keyTemplate) override;
    KeyPair GenerateKeyPair(const CK_MECHANISM& mechanism, const AttributeList& publicTemplate,
                            const AttributeList& privateTemplate) override;

    // Ferrox2Operations.cpp
    void RegisterMechanisms(const MechanismRegistrar& add) override;
    Offer<std::unique_ptr<IDigestOperation>> CreateDigestOperation(const CK_MECHANISM& mechanism) override;
    Offer<std::unique_ptr<ISignatureOperation>> CreateSignOperation(const CK_MECHANISM& mechanism,
                                                                    const ObjectPtr& key) override;
    Offer<std::unique_ptr<ISignatureOperation>> CreateVerifyOperation(const CK_MECHANISM& mechanism,
                                                                      const ObjectPtr& key) override;
    Offer<std::unique_ptr<ICryptoOperation>> CreateEncryptOperation(const CK_MECHANISM& mechanism,
                                                                    const ObjectPtr& key) override;
    Offer<std::unique_ptr<ICryptoOperation>> CreateDecryptOperation(const CK_MECHANISM& mechanism,
                                                                    const ObjectPtr& key) override;
    Offer<> WrapKey(const CK_MECHANISM& mechanism, const ObjectPtr& wrappingKey, const ObjectPtr& key,
                    const ObjectPtr& parameterKey, CK_BYTE* pWrappedKey, CK_ULONG& wrappedKeyLength) override;
    Offer<ObjectPtr> UnwrapKey(const CK_MECHANISM& mechanism, const ObjectPtr& unwrappingKey,
                               const ObjectPtr& parameterKey, ByteView wrappedKey,
                               const AttributeList& keyTemplate) override;
    Offer<ObjectPtr> DeriveKey(const CK_MECHANISM& mechanism, const ObjectPtr& baseKey,
                               const AttributeList& keyTemplate, const KeyCreator& keyCreator) override;
    Offer<> GenerateRandom(MutableByteView out) override;

private:
    void SelectApplet() override;
    void RequireUser(CK_USER_TYPE userType) const;
    void RefuseIfSecureMessaging(LogFormat complaint);
    void LogOutOnCard();
    // Logs in as SO and rebuilds the token but does not log out; InitToken does that on both
    // success and failure.
    void Format(ByteView soPin, ByteView label);

    void UnblockPin(const PukInfo& pins);
    void SetPuk(const PukInfo& puk);
    // Call it inside a transaction and before any PIN or PUK is sent. It does nothing while the
    // channel is active.
    void RestoreLoginChannel();
    void SetPinPolicy(Apdu::PinPolicyType type, const PinPolicy& policy);
    ExtendedInfo ReadExtendedInfo();
    Bytes ReadChecksum();
    void SetProtectedChannel(const void* pData, const CK_ULONG* pulDataLen);
    void CheckProtectedChannel(void* pData, const CK_ULONG* pulDataLen);
    void CreateSmKeyPair(const void* pData, const CK_ULONG* pulDataLen);

    // This and the next one are static because the constructor calls them while members are still
    // being initialised, when no object state may be relied on.
    static AttributeList VirtualSecretKeyAttributes();
    static AttributeList VirtualCertificatePublicKeyAttributes();
    // Only builds the object in memory, with access rights taken from the current login.
    // StoreNewObject adds the file on the card.
    TokenObjectPtr BuildTokenObject(AppletObjectID id, KeyReference key, const AttributeList& attributes) const;
    // The key must already be on the card, since its reference is recorded in the object. Call it
    // inside a transaction.
    TokenObjectPtr StoreNewObject(KeyReference key, const AttributeList& attributes);
    void DeleteObjectFile(const AppletObject& object);
    // Takes the attributes by value, as does ImportSecretKey, because both edit the list before
    // storing it.
    ObjectPtr ImportPublicKey(AttributeList attributes);
    ObjectPtr ImportSecretKey(AttributeList attributes);

    Offer<std::unique_ptr<ICryptoOperation>> CreateCipher(Apdu::CipherOperation direction,
                                                          const CK_MECHANISM& mechanism, const ObjectPtr& key);
    Offer<std::unique_ptr<ISignatureOperation>> CreateSignature(const CK_MECHANISM& mechanism, const ObjectPtr& key,
                                                                CK_OBJECT_CLASS expectedClass, Bytes pin);
    // Has the signature that VerifyCertificate::Action expects.
    void SetVirtualCertificatePublicKey(const CertificateKey& key);

    // Must stay declared before m_pAPDU: members are initialised in order of declaration, and the
    // Apdu is constructed with this pointer.
    const std::shared_ptr<ProtectedChannel> m_pChannel;
    const std::shared_ptr<Apdu> m_pAPDU;
    // This key and the next have an empty ID and so no file of their own on the card. They are
    // recognised by pointer, so the driver must keep handing out these same objects and not
    // copies.
    const TokenObjectPtr m_pVirtualSecretKey;
    const TokenObjectPtr m_pVirtualCertificatePublicKey;
};

} // namespace vk::FX2
