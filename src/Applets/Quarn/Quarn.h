// The driver of the PKI applet. Its profiles and cached token information are guarded by the sender's lock.
#pragma once

#include "Applets/Applet.h"
#include "Applets/Quarn/CMapFile.h"
#include "Applets/Quarn/CardKey.h"
#include "Applets/Quarn/PersonalizationProfile.h"
#include "Applets/Quarn/SecureMessaging/SecureMessaging.h"
#include "BIOSupport.h"

#include <deque>

namespace vk {

class Quarn final : public Applet
{
public:
    // Runs inside a transaction, with the applet selected.
    Quarn(const std::shared_ptr<SCSender>& sender, const std::shared_ptr<LoginState>& loginState,
          const std::shared_ptr<ProtectedAuthentification>& protectedAuthentification);
    ~Quarn() override;

    static bool IsAppletPresent(const std::shared_ptr<SCSender>& sender);

    // Quarn.cpp
    std::string_view GetAppletName() const override { return "PKI"; }
    void RegisterMechanisms(const MechanismRegistrar& add) override;
    void GetTokenInfo(CK_TOKEN_INFO& info) override;
    void SetTokenLabel(ByteView label) override;
    Offer<std::unique_ptr<ISignatureOperation>> CreateSignOperation(const CK_MECHANISM& mechanism,
                                                                    const ObjectPtr& key) override;
    Offer<std::unique_ptr<ISignatureOperation>> CreateVerifyOperation(const CK_MECHANISM& mechanism,
                                                                      const ObjectPtr& key) override;
    Offer<std::unique_ptr<ICryptoOperation>> CreateEncryptOperation(const CK_MECHANISM& mechanism,
                                                                    const ObjectPtr& key) override;
    Offer<std::unique_ptr<ICryptoOperation>> CreateDecryptOperation(const CK_MECHANISM& mechanism,
                                                                    const ObjectPtr& key) override;
    Offer<> GenerateRandom(MutableByteView out) override;
    void ReadIsdData(IsdData& data) override;

    // QuarnAuthentication.cpp. A PIN is a packed BioPin.
    Bytes PreparePin(CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG pinLength, PinPurpose purpose) override;
    void Login(CK_USER_TYPE userType, ByteView pin) override;
    void Logout() override;
    void InitPIN(ByteView pin) override;
    void SetPIN(CK_USER_TYPE userType, ByteView oldPin, ByteView newPin) override;
    bool IsPinNotExpired() override;

    // QuarnInitialization.cpp
    void InitToken(ByteView soPin, ByteView label) override;

    // QuarnObjects.cpp
    void CheckObjectTemplate(const AttributeList& objectTemplate) override;
    ObjectPtr CreateObject(const AttributeList& objectTemplate) override;
    void DestroyObject(const ObjectPtr& object) override;
    void SetAttributeValue(const ObjectPtr& object, const AttributeList& changes) override;
    std::unique_ptr<AppletFSReader> CreateFSReader() override;
    Offer<ObjectPtr> GenerateKey(const CK_MECHANISM& mechanism, const AttributeList& keyTemplate) override;
    KeyPair GenerateKeyPair(const CK_MECHANISM& mechanism, const AttributeList& publicTemplate,
                            const AttributeList& privateTemplate) override;

    // QuarnControl.cpp
    void Control(CK_ULONG operation, void* pData, CK_ULONG* pulDataLen) override;

private:
    struct CardCapabilities
    {
        std::string serialNumber;
        bool biometric = false;
    };

    // The token flags that tell the state of one PIN.
    struct PinFlags
    {
        CK_FLAGS countLow;
        CK_FLAGS finalTry;
        CK_FLAGS locked;
        CK_FLAGS initialized;
    };
    static constexpr PinFlags kUserPinFlags{CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED,
                                            CKF_USER_PIN_INITIALIZED};
    static constexpr PinFlags kSoPinFlags{CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED, 0};

    // Runs a step that follows the change that the card has made for the call, so that its failure must not fail the
    // call: the caller would take the change for undone. The complaint is logged with the error's code instead.
    template <class Step>
    static bool Afterwards(const LogFormat& complaint, Step&& step)
    {
        try {
            step();
            return true;
        } catch (const Error& error) {
            Log(complaint, error.Code());
            return false;
        }
    }

    static constexpr uint16_t kCardDataFeatures = 0x0180;
    static constexpr uint8_t kFeatureBiometric = 0x80;
    static constexpr size_t RESPONSE_SIZE = 8;

    // Selecting. The first gives the card its login again only if it is known to have lost it, the second always.
    void SelectApplet() override;
    void SelectAndRecover();
    void EnsureSelected();
    // Where a login gives the card the rights to record them.
    void RecordPinChangesOfLogin();

    // The token.
    void ReadToken();
    void SettleToken();
    void StartWantedSession();
    CardCapabilities ReadCapabilities();
    void LoadProfile(bool biometricByDefault);
    // Reads the profile first if a failed exchange kept it from the driver.
    PersonalizationData GetProfile();
    void StartSecureMessaging();
    CK_TOKEN_INFO MakeDefaultTokenInfo() const;
    void DescribeToken(CK_TOKEN_INFO& info) const;
    void WriteTokenInfo(const CK_TOKEN_INFO& info);
    CK_ULONG ReadMemoryCapability(uint8_t tag);
    static std::string DecodeLabel(ByteView label);
    CardKey MakeCardKey(const ObjectPtr& key);

    // Authentication.
    Bytes PrepareFinger(PinPurpose purpose);
    void Authenticate(CK_USER_TYPE userType, const BioPin& credentials);
    void PresentFinger(const BioPin& credentials);
    void PresentSecret(CK_USER_TYPE userType, ByteView objectPath, ByteView secret);
    void RecoverAuthenticationState();
    [[noreturn]] void GiveUpLogin();
    void EndVerifiedState(CK_USER_TYPE userType);
    void ChangePin(CK_USER_TYPE userType, const BioPin& oldPin, const BioPin& newPin);
    void RecordPinChanges();
    void VerifyBuiltinPin(ByteView builtinPin);
    std::optional<ObjectHeaderInfo> ReadObjectHeader(ByteView path);
    CK_FLAGS GetPinStatusFlags(ByteView path, const PinFlags& flags);
    void UnblockIfLocked(ByteView path);
    CK_TOKEN_INFO ReadTokenInfoToChange();
    void ClearPinToBeChanged(CK_USER_TYPE userType);
    void RefreshUserPinFlags();

    // Initialisation.
    struct InitializationSettings;
    bool IsCardWipeAllowed();
    void TakeOverAndErase(const BioPin& soPin, ByteView builtinPin);
    void EraseCard();
    void CreateAuthenticationObjects(const BioPin& soSecret, const InitializationSettings& settings);
    void FillFiles(ByteView cardId, std::string_view label);
    void EndSoRights();

    // Objects.
    void Store(TokenObject& object, uint32_t stamp, bool hasContainer);
    void Publish(uint32_t stamp, const KeyObject* pContainerKey);
    void StoreAndPublish(const std::shared_ptr<TokenObject>& object, bool hasContainer);
    uint32_t BeginIrrevocableChange();
    void AnnounceChange(uint32_t stamp);

    // Vendor control.
    void SetComplexity(const void* pData, const CK_ULONG* pulDataLen);
    PersonalizationData GetComplexity();
    VK_PKI_PIN_COUNTERS GetPinCounters();
    void UnlockUserPin();
    void EnrollAuto();
    void ControlBiometrics(CK_ULONG operation, void* pData, CK_ULONG* pulDataLen);
    void GetBiometricSupport(void* pData, CK_ULONG* pulDataLen);

    const std::shared_ptr<QuarnAPDU> m_pAPDU;
    const std::shared_ptr<SecureMessaging> m_pSM = std::make_shared<SecureMessaging>();
    CMapFile m_ContainerMap;
    CardCapabilities m_Capabilities;
    PersonalizationProfile m_Profile;
    PersonalizationData m_PendingProfile{}; // for the next InitToken
    CK_TOKEN_INFO m_TokenInfo{};            // as last reported or written
    bool m_Reselected = false;              // the card has forgotten who is verified, and has not been told again
    bool m_TokenUnread = true;              // a failed exchange kept the profile or the token information from us
    bool m_PendingProfileTaken = false;     // from the first profile read, or from the caller
    bool m_ChannelChosen = false;           // the first profile read has chosen the secure messaging
    bool m_SessionWanted = false;           // the profile's session has not started, for want of an answer
    // A PIN change that the card has taken, as it still has to be written into the card's files, and the flags of the
    // token information that it has cleared meanwhile.
    struct UnrecordedPinChange
    {
        std::function<void()> record;
        CK_FLAGS cleared = 0;
    };
    std::deque<UnrecordedPinChange> m_UnrecordedPinChanges;
};

} // namespace vk
