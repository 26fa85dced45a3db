// Attaching, selecting, the token's information, and the operations that the card performs.
#include "Applets/Quarn/Quarn.h"

#include "Applets/Quarn/PSOEncryptDecrypt.h"
#include "Applets/Quarn/PSOSignature.h"
#include "Applets/Quarn/TokenInfoFile.h"
#include "Applets/Quarn/WellKnownPaths.h"
#include "Tools/ByteReader.h"
#include "Tools/CodePage.h"
#include "Tools/Functions.h"

namespace vk {

namespace {

constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;

// Key sizes are in bits.
constexpr MechanismEntry kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_SHA384_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_RSA_PKCS, 1024, 2048, CKF_HW | kCipher | kSignVerify},
    {CKM_RSA_PKCS_OAEP, 1024, 2048, CKF_HW | kCipher},
    {CKM_ECDSA, 192, 521, CKF_HW | kSignVerify},
    {CKM_ECDSA_SHA1, 192, 521, CKF_HW | kSignVerify},
    {CKM_EC_KEY_PAIR_GEN, 192, 521, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_CMS_SIG, 0, 0, CKF_HW | CKF_SIGN},
};

constexpr uint16_t kCardDataOptions = 0x0188;
constexpr uint8_t kOptionBiometric = 0x80;
constexpr uint16_t kCardDataSerialNumber = 0x0114;
constexpr uint16_t kCardDataMemory = 0x0100;
constexpr uint8_t kTotalMemory = 0x10;
constexpr uint8_t kFreeMemory = 0x11;

} // namespace

Quarn::Quarn(const std::shared_ptr<SCSender>& sender, const std::shared_ptr<LoginState>& loginState,
             const std::shared_ptr<ProtectedAuthentification>& protectedAuthentification)
    : Applet(sender, loginState, protectedAuthentification), m_pAPDU(std::make_shared<QuarnAPDU>(sender))
{
    try {
        m_ContainerMap.Read(*m_pAPDU);
    } catch (const std::exception&) {
        Log("%s: Error reading cmap file for quarn - ignoring it\n");
    }

    scComm->SetProxy(m_pSM);
    try {
        ReadToken();
    } catch (const Error& error) {
        // The token stays, but nothing that follows its profile may run until the card has told it.
        if (!QuarnAPDU::IsLinkFailure(error.Code()))
            throw;
        Log("%s: The token is read again before its next use: 0x%X\n", error.Code());
        return;
    }
    SettleToken();
}

Quarn::~Quarn()
{
    PersonalizationProfile::WipeNewAdminPin(m_PendingProfile);
}

bool Quarn::IsAppletPresent(const std::shared_ptr<SCSender>& sender)
{
    const StatusWord status = QuarnAPDU(sender).SelectByAid();
    if (status != kSwSuccess)
        Log("%s: select applet result: 0x%04.4X\n", status);
    return status == kSwSuccess;
}

void Quarn::RegisterMechanisms(const MechanismRegistrar& add)
{
    for (const MechanismEntry& entry : kMechanisms)
        add(entry);
}

Quarn::CardCapabilities Quarn::ReadCapabilities()
{
    // A card that cannot tell its features is not one that we can drive.
    m_pAPDU->GetCardData(kCardDataFeatures);
    const Bytes options = m_pAPDU->GetCardData(kCardDataOptions);
    return {ToHex(m_pAPDU->GetCardData(kCardDataSerialNumber)), !options.empty() && options.front() & kOptionBiometric};
}

// What the driver keeps of the card. A failed exchange leaves the token unread, to be read again at its next use.
void Quarn::ReadToken()
{
    m_TokenUnread = true;
    m_Capabilities = ReadCapabilities();
    LoadProfile(m_Capabilities.biometric);
    m_TokenInfo = TokenInfoFile::Read(*m_pAPDU).value_or(MakeDefaultTokenInfo());
    m_TokenUnread = false;
}

// Takes from the first profile read what the driver keeps for its lifetime, and starts its secure messaging.
void Quarn::SettleToken()
{
    if (!m_PendingProfileTaken) {
        m_PendingProfile = m_Profile.GetData();
        m_PendingProfileTaken = true;
    }
    if (!m_ChannelChosen) {
        m_pSM->setSecureMessagingMode(m_Profile.GetData().SecureMessagingMode);
        m_ChannelChosen = true;
        m_SessionWanted = m_pSM->GetMode() != kSecureMessagingOff;
    }
    StartWantedSession();
}

// A card that refuses the session is used without one; one that did not answer is asked again at the next use.
void Quarn::StartWantedSession()
{
    if (m_SessionWanted)
        m_SessionWanted = QuarnAPDU::IsLinkFailure(m_pSM->StartSecureMessaging());
}

// Only a card without a profile, or with a damaged one, gets the defaults. Over a profile that is merely unread they
// would switch secure messaging off and guard new objects with the wrong kind of PIN, so a refusal, which tells
// nothing of the profile, counts as a failed exchange.
void Quarn::LoadProfile(bool biometricByDefault)
{
    try {
        if (m_Profile.LoadFromCard(*m_pAPDU))
            return;
    } catch (const TagException&) {
    } catch (const Error& error) {
        if (QuarnAPDU::IsLinkFailure(error.Code()))
            throw;
        Log("%s: The card refused its profile: 0x%X\n", error.Code());
        Raise(CKR_FUNCTION_FAILED);
    }
    m_Profile.LoadDefaults(biometricByDefault);
}

PersonalizationData Quarn::GetProfile()
{
    const auto lock = scComm->Lock();
    if (m_TokenUnread)
        ExecuteInTransaction([] {});
    return m_Profile.GetData();
}

// Where the session cannot start, commands travel plain.
void Quarn::StartSecureMessaging()
{
    if (m_pSM->GetMode() != kSecureMessagingOff)
        m_pSM->StartSecureMessaging();
}

void Quarn::EnsureSelected()
{
    if (m_pAPDU->EnsureSelected())
        m_Reselected = true;
    if (m_TokenUnread) {
        ReadToken();
        SettleToken();
    }
    StartWantedSession();
}

void Quarn::SelectApplet()
{
    EnsureSelected();
    try {
        if (m_Reselected)
            RecoverAuthenticationState();
    } catch (const Error& error) {
        if (error.Code() != CKR_GENERAL_ERROR)
            throw;
        Log("%s: RecoverAuthenticationState failure suppressed\n");
    }
    RecordPinChangesOfLogin();
}

// Another process may have selected this same applet, or logged out, which no answer of the card shows.
void Quarn::SelectAndRecover()
{
    EnsureSelected();
    RecoverAuthenticationState();
    RecordPinChangesOfLogin();
}

void Quarn::RecordPinChangesOfLogin()
{
    if (pLoginState->IsLoggedIn())
        RecordPinChanges();
}

CK_TOKEN_INFO Quarn::MakeDefaultTokenInfo() const
{
    CK_TOKEN_INFO info{};
    CopyBlankPadded("", info.label);
    info.ulTotalPublicMemory = info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulTotalPrivateMemory = info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.hardwareVersion = info.firmwareVersion = {1, 0};
    DescribeToken(info);
    return info;
}

void Quarn::DescribeToken(CK_TOKEN_INFO& info) const
{
    CopyBlankPadded("Norveth R.D.", info.manufacturerID);
    CopyBlankPadded("Velkor Quarn", info.model);
    CopyBlankPadded(m_Capabilities.serialNumber, info.serialNumber);
    info.ulMaxPinLen = m_Profile.GetData().UserMaxChars;
    info.ulMinPinLen = m_Profile.GetData().UserMinChars;
    info.flags |= CKF_LOGIN_REQUIRED;
}

void Quarn::WriteTokenInfo(const CK_TOKEN_INFO& info)
{
    TokenInfoFile::Write(*m_pAPDU, info);
    m_TokenInfo = info;
}

CK_ULONG Quarn::ReadMemoryCapability(uint8_t tag)
{
    try {
        const Bytes answer = m_pAPDU->GetCardData(kCardDataMemory | tag);
        ByteReader reader(answer, CKR_DEVICE_ERROR);
        if (answer.size() == sizeof(uint16_t))
            return reader.ReadBigEndian16();
        if (answer.size() == sizeof(uint32_t))
            return TokenInfoFile::Widen(reader.ReadBigEndian32());
    } catch (const Error& error) {
        Log("%s: Cannot read memory capabilities for 0x%02.2X error: 0x%08.8X\n", tag, error.Code());
    }
    return CK_UNAVAILABLE_INFORMATION;
}

void Quarn::GetTokenInfo(CK_TOKEN_INFO& info)
{
    ExecuteInTransaction([&] {
        info = MakeDefaultTokenInfo();
        std::optional<CK_TOKEN_INFO> stored;
        bool answered = true;
        try {
            stored = TokenInfoFile::Read(*m_pAPDU);
        } catch (const Error& error) {
            if (!QuarnAPDU::IsLinkFailure(error.Code()))
                throw;
            // Reported as unreadable, but the cache keeps the flags that the PIN-expiry check needs.
            Log("%s: Cannot read token info: 0x%X\n", error.Code());
            answered = false;
        }
        if (stored) {
            info = *stored;
            info.flags = CKF_TOKEN_INITIALIZED | (stored->flags & CKF_USER_PIN_TO_BE_CHANGED);
            // A PIN change that the card has taken may not be in the file yet.
            for (const UnrecordedPinChange& change : m_UnrecordedPinChanges)
                info.flags &= ~change.cleared;
            CopyBlankPadded(AsText(stored->label), info.label);
            DescribeToken(info);
        }
        info.ulTotalPublicMemory = info.ulTotalPrivateMemory = ReadMemoryCapability(kTotalMemory);
        info.ulFreePublicMemory = info.ulFreePrivateMemory = ReadMemoryCapability(kFreeMemory);

        const uint32_t userPinType = m_Profile.GetData().UserPinType;
        if (UsesPin(userPinType))
            info.flags |= GetPinStatusFlags(WellKnownPaths::kUserPin, kUserPinFlags);
        info.flags |= GetPinStatusFlags(WellKnownPaths::kSoObject, kSoPinFlags);
        if (UsesFinger(userPinType))
            info.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
        if (!m_Profile.IsWithinValidity())
            info.flags |= CKF_USER_PIN_TO_BE_CHANGED;
        if (answered)
            m_TokenInfo = info;
    });
}

// This applet keeps its label in UTF-8.
std::string Quarn::DecodeLabel(ByteView label)
{
    constexpr size_t kLongestCharacter = 3;
    Bytes utf8(label.size() * kLongestCharacter);
    cp1251toUtf8(label, utf8);

    std::string_view text = AsText(utf8);
    text = text.substr(0, text.find('\0'));
    text = text.substr(0, text.find_last_not_of(' ') + 1);
    Require(text.size() <= MAX_LABEL_BYTE_SIZE, CKR_DATA_INVALID);
    return std::string(text);
}

void Quarn::SetTokenLabel(ByteView label)
{
    const std::string text = DecodeLabel(label);
    ExecuteInTransaction([&] {
        CK_TOKEN_INFO info = TokenInfoFile::Read(*m_pAPDU).value_or(MakeDefaultTokenInfo());
        CopyBlankPadded(text, info.label);
        WriteTokenInfo(info);
    });
}

// The slot ends every operation before it lets go of the driver.
CardKey Quarn::MakeCardKey(const ObjectPtr& key)
{
    Assert(key, "pKey");
    return {m_pAPDU, key, [this] { SelectAndRecover(); }};
}

Offer<std::unique_ptr<ISignatureOperation>> Quarn::CreateSignOperation(const CK_MECHANISM& mechanism,
                                                                       const ObjectPtr& key)
{
    const CardKey cardKey = MakeCardKey(key);
    if (const auto declined = PSOSignature::CheckKey(mechanism, *key, CKO_PRIVATE_KEY))
        return *declined;
    return ExecuteInTransaction([&] { return PSOSignature::Create(mechanism, cardKey); });
}

Offer<std::unique_ptr<ISignatureOperation>> Quarn::CreateVerifyOperation(const CK_MECHANISM& mechanism,
                                                                         const ObjectPtr& key)
{
    const CardKey cardKey = MakeCardKey(key);
    if (const auto declined = PSOSignature::CheckKey(mechanism, *key, CKO_PUBLIC_KEY))
        return *declined;
    return ExecuteInTransaction([&] { return PSOSignature::Create(mechanism, cardKey); });
}

Offer<std::unique_ptr<ICryptoOperation>> Quarn::CreateEncryptOperation(const CK_MECHANISM& mechanism,
                                                                       const ObjectPtr& key)
{
    return PSOEncryptDecrypt::Create(mechanism, MakeCardKey(key), true);
}

Offer<std::unique_ptr<ICryptoOperation>> Quarn::CreateDecryptOperation(const CK_MECHANISM& mechanism,
                                                                       const ObjectPtr& key)
{
    return PSOEncryptDecrypt::Create(mechanism, MakeCardKey(key), false);
}

Offer<> Quarn::GenerateRandom(MutableByteView out)
{
    ExecuteInTransaction([&] { m_pAPDU->GetRandom(out); });
    return {};
}

void Quarn::ReadIsdData(IsdData& data)
{
    const ScopedTransaction transaction(scComm);
    const bool protectedSession = m_pSM->IsEngaged();
    const ScopedSecureMessagingPause pause(*m_pSM);
    // The session can be resumed only with this applet, not with the card manager.
    const ScopeExit comeBack([&] {
        if (protectedSession)
            EnsureSelected();
    });
    Applet::ReadIsdData(data);
}

} // namespace vk
