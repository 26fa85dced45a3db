#include "Applets/DataStore/DataStore.h"

#include "Applets/DataStore/DataStoreFSReader.h"
#include "Tools/CodePage.h"
#include "Tools/Functions.h"
#include "Tools/Settings.h"

namespace vk::DataStore {
namespace {

constexpr size_t kMinPinLength = 6;
constexpr size_t kMaxPinLength = 32;
constexpr CK_ULONG kTotalMemory = 0x12000;
constexpr uint8_t kInitializeBothPins = 0x01;

constexpr const char* kFirstCredentialSetting = "VKPKCS11_DATASTORE_INIT_CREDENTIAL_1";
constexpr const char* kSecondCredentialSetting = "VKPKCS11_DATASTORE_INIT_CREDENTIAL_2";
constexpr size_t kCredentialSize = 8;

void CheckPinLength(ByteView pin)
{
    if (pin.size() < kMinPinLength || pin.size() > kMaxPinLength) {
        Log("%s: Unexpected pin length: %zu\n", pin.size());
        Raise(CKR_PIN_LEN_RANGE);
    }
}

AuthenticationType AuthenticationTypeOf(CK_USER_TYPE userType)
{
    Require(userType == CKU_SO || userType == CKU_USER, CKR_USER_TYPE_INVALID);
    return userType == CKU_SO ? AuthenticationType::SecurityOfficer : AuthenticationType::User;
}

// Those that are set, in the order in which to try them; at least one.
std::vector<Bytes> InitializationCredentials()
{
    std::vector<Bytes> credentials;
    for (const char* setting : {kFirstCredentialSetting, kSecondCredentialSetting}) {
        if (std::optional<Bytes> credential = Settings::Find(setting, kCredentialSize))
            credentials.push_back(std::move(*credential));
    }
    if (credentials.empty()) {
        Log("%s: Neither %s nor %s is set\n", kFirstCredentialSetting, kSecondCredentialSetting);
        Raise(CKR_FUNCTION_FAILED);
    }
    return credentials;
}

} // namespace

void DataStore::Login(CK_USER_TYPE userType, ByteView pin)
{
    CheckPinLength(pin);
    const AuthenticationType type = AuthenticationTypeOf(userType);
    ExecuteInTransaction([&] {
        m_Apdu.Authenticate(pin, type);
        if (userType == CKU_USER)
            m_Fs.Refresh(false);
    });
}

void DataStore::Logout()
{
    ExecuteInTransaction([&] { m_Apdu.Logout(); });
}

void DataStore::SetPIN(CK_USER_TYPE userType, ByteView oldPin, ByteView newPin)
{
    CheckPinLength(oldPin);
    CheckPinLength(newPin);
    const AuthenticationType type = AuthenticationTypeOf(userType);
    ExecuteInTransaction([&] {
        m_Apdu.Authenticate(oldPin, type);
        m_Apdu.ChangePin(newPin, type);
    });
}

void DataStore::InitToken(ByteView soPin, ByteView label)
{
    Require(label.size() <= MAX_LABEL_BYTE_SIZE, CKR_DATA_LEN_RANGE);
    CheckPinLength(soPin);
    const std::vector<Bytes> credentials = InitializationCredentials();

    const ScopedTransaction transaction(scComm);
    Rollback logoutOnFailure([&] { m_Apdu.Logout(); });
    m_Apdu.Select();
    AuthenticateForInitialization(soPin, credentials);
    m_Apdu.WriteLabel(label);
    m_Fs.ForgetFiles();
    m_Apdu.Initialize(soPin, kInitializeBothPins, soPin);
    m_Apdu.Logout();

    // Only the user may create the store's folders.
    m_Apdu.Authenticate(soPin, AuthenticationType::User);
    m_Fs.Refresh(true);
    m_Apdu.Logout();
    logoutOnFailure.Commit();
}

void DataStore::AuthenticateForInitialization(ByteView soPin, const std::vector<Bytes>& credentials)
{
    try {
        m_Apdu.Authenticate(soPin, AuthenticationType::SecurityOfficer);
    } catch (const Error& error) {
        // A blank card has no SO PIN yet.
        if (error.Code() != CKR_USER_PIN_NOT_INITIALIZED)
            throw;
    }

    for (const Bytes& credential : credentials) {
        try {
            m_Apdu.Authenticate(credential, AuthenticationType::Initialization);
            return;
        } catch (const Error&) {
            if (&credential == &credentials.back())
                throw;
        }
    }
}

void DataStore::SetTokenLabel(ByteView label)
{
    Require(label.size() <= MAX_LABEL_BYTE_SIZE, CKR_DATA_LEN_RANGE);
    ExecuteInTransaction([&] { m_Apdu.WriteLabel(label); });
}

void DataStore::GetTokenInfo(CK_TOKEN_INFO& info)
{
    TokenInfo card;
    Bytes label;
    ExecuteInTransaction([&] {
        card = m_Apdu.ReadTokenInfo();
        label = m_Apdu.ReadLabel();
    });

    cp1251toUtf8(label, info.label);
    CopyBlankPadded("Velkor DS", info.model);
    CopyBlankPadded(ToHex(card.serialNumber), info.serialNumber);
    info.flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                 PinFlags(card.user, card.securityOfficer);
    info.ulTotalPublicMemory = kTotalMemory;
    info.ulTotalPrivateMemory = kTotalMemory;
    info.ulFreePublicMemory = card.freeMemory;
    info.ulFreePrivateMemory = card.freeMemory;
    info.ulMinPinLen = card.minPinLength;
    info.ulMaxPinLen = card.maxPinLength;
    info.firmwareVersion = {card.firmwareMajor, card.firmwareMinor};
}

ObjectPtr DataStore::CreateObject(const AttributeList& objectTemplate)
{
    return ExecuteInTransaction([&] { return m_Fs.CreateObject(objectTemplate); });
}

void DataStore::DestroyObject(const ObjectPtr& object)
{
    ExecuteInTransaction([&] { m_Fs.DestroyObject(object); });
}

void DataStore::SetAttributeValue(const ObjectPtr& object, const AttributeList& changes)
{
    ExecuteInTransaction([&] { m_Fs.SetAttributeValue(object, changes); });
}

std::unique_ptr<AppletFSReader> DataStore::CreateFSReader()
{
    return std::make_unique<FSReader>(m_Apdu, m_Fs);
}

void DataStore::SelectApplet()
{
    m_Apdu.Select();
}

} // namespace vk::DataStore
