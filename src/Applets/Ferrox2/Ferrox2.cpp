// The token as a whole: logins, PINs, initialisation and information.
#include "Applets/Ferrox2/Ferrox2.h"

#include "Software/SWDigestFactory.h"
#include "Tools/CodePage.h"
#include "Tools/Functions.h"

namespace vk::FX2 {
namespace {

constexpr CK_ULONG kTotalMemory = 0x12000;
// The same bit that PackPolicy fills from flags[4], since 1 << 4 is 0x10.
constexpr uint8_t kPolicyMustChange = 0x10;

// Derives the flags from the failure counter. With maxTries 10, 9 failures give FINAL_TRY and
// COUNT_LOW, and 10 give LOCKED and COUNT_LOW; with no failures and a nonzero limit above 1, none
// of the three is set.
CK_FLAGS UserPinFlags(const TokenInfo& card)
{
    const PinState& pin = card.userPin;
    return (pin.initialized == 1 ? CKF_USER_PIN_INITIALIZED : 0) |
           ((card.userPinPolicy & kPolicyMustChange) != 0 ? CKF_USER_PIN_TO_BE_CHANGED : 0) |
           (pin.failedTries == pin.maxTries ? CKF_USER_PIN_LOCKED : 0) |
           (pin.failedTries + 1 == pin.maxTries ? CKF_USER_PIN_FINAL_TRY : 0) |
           (pin.failedTries != 0 ? CKF_USER_PIN_COUNT_LOW : 0);
}

} // namespace

// A login does not outlive a channel that breaks, or the application's next try would travel in the clear.
Ferrox2::Ferrox2(std::shared_ptr<SCSender> sender, std::shared_ptr<LoginState> loginState,
                 std::shared_ptr<ProtectedAuthentification> protectedAuthentification)
    : Applet(std::move(sender), std::move(loginState), std::move(protectedAuthentification)),
      m_pChannel(std::make_shared<ProtectedChannel>([login = pLoginState] { login->DropLostLogin(); })),
      m_pAPDU(std::make_shared<Apdu>(scComm, m_pChannel, pLoginState)),
      m_pVirtualSecretKey(std::make_shared<TokenObject>(AppletObjectID(), Apdu::kPublicAccess, kLoadedSessionKey,
                                                        VirtualSecretKeyAttributes())),
      m_pVirtualCertificatePublicKey(std::make_shared<TokenObject>(AppletObjectID(), Apdu::kPublicAccess,
                                                                   KeyReference{Kind::VirtualCertificatePublicKey, 0},
                                                                   VirtualCertificatePublicKeyAttributes()))
{
    // Done in the body because the channel has to exist first; the same channel object is shared
    // with m_pAPDU.
    scComm->SetProxy(m_pChannel);
}

void Ferrox2::SelectApplet()
{
    m_pAPDU->Select();
}

// Keeps two failures apart: nobody logged in gives CKR_USER_NOT_LOGGED_IN, while the wrong role
// gives CKR_USER_TYPE_INVALID.
void Ferrox2::RequireUser(CK_USER_TYPE userType) const
{
    const CK_USER_TYPE current = pLoginState->GetUserType();
    Require(current != kNobody, CKR_USER_NOT_LOGGED_IN);
    Require(current == userType, CKR_USER_TYPE_INVALID);
}

// Raises with the position carried by the complaint, so the error points at the operation that was
// refused and not at this helper.
void Ferrox2::RefuseIfSecureMessaging(LogFormat complaint)
{
    if (m_pAPDU->IsSecureMessagingOn()) {
        Log(complaint);
        Raise(CKR_DEVICE_ERROR, complaint.position);
    }
}

// Turns the caller's PIN into the bytes sent to the card. The SO may use any nonempty PIN: one of
// 8 bytes is replaced by its 32-byte GOST R 34.11 digest, while one of 32 bytes goes unchanged.
// Other roles get no digest and must keep within MIN_PIN_LEN and MAX_PIN_LEN.
Bytes Ferrox2::PreparePin(CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG pinLength, PinPurpose purpose)
{
    Require(pPin && pinLength != 0, CKR_ARGUMENTS_BAD);
    // CKU_VK_USER4 is prepared as an ordinary user here, but the checks below still use the
    // original userType.
    Bytes pin = Applet::PreparePin(userType == CKU_VK_USER4 ? CKU_USER : userType, pPin, pinLength, purpose);

    // The length is that of the prepared PIN, which may differ from pinLength if the base class
    // converts the text.
    const bool fits = userType == CKU_SO ? !pin.empty() : pin.size() >= MIN_PIN_LEN && pin.size() <= MAX_PIN_LEN;
    if (!fits) {
        Log("%s: Incorrect pin length: %d\n", pin.size());
        Raise(CKR_PIN_LEN_RANGE);
    }
    // The card knows the SO by a value of 32 bytes, which a PIN of that length is already.
    if (userType == CKU_SO && pin.size() != MAX_PIN_LEN)
        return SWDigestFactory::Digest({CKM_GOSTR3411, nullptr, 0}, pin);
    return pin;
}

void Ferrox2::Login(CK_USER_TYPE userType, ByteView pin)
{
    ExecuteInTransaction([&] {
        // The channel comes first, so that where one is required the PIN does not go to the card
        // ahead of it.
        m_pChannel->OpenForLogin(userType, pin);
        m_pAPDU->LoginApdu(userType, pin);

        if (userType == CKU_SO) {
            // If AfterSoLogin raises, the card is logged out again, so a failed SO login does not
            // leave the card in the SO's rights. Commit disarms this once everything has
            // succeeded.
            Rollback logout([&] { LogOutOnCard(); });
            m_pAPDU->AfterSoLogin();
            logout.Commit();
        }
    });
}

void Ferrox2::Logout()
{
    ExecuteInTransaction([&] { LogOutOnCard(); });
}

// Closes the channel just when logins require one; otherwise a channel that is open stays as it
// is. Callers provide the transaction.
void Ferrox2::LogOutOnCard()
{
    if (m_pChannel->IsRequiredAtLogin())
        m_pChannel->CloseChannel();
    m_pAPDU->Logout();
}

void Ferrox2::InitPIN(ByteView pin)
{
    ExecuteInTransaction([&] { m_pAPDU->ChangePin(CKU_USER, pin, false); });
}

void Ferrox2::SetPIN(CK_USER_TYPE userType, ByteView oldPin, ByteView newPin)
{
    ExecuteInTransaction([&] {
        // Proving the old PIN is a login, which must not last when the slot has none.
        const bool loggedIn = pLoginState->IsLoggedIn();
        // Unlike a Rollback this also runs on success, so the temporary login ends whether or not
        // the PIN was changed.
        const ScopeExit logout([&] {
            if (!loggedIn)
                LogOutOnCard();
        });
        // A login in force may have lost its channel to the vendor control; the old PIN never goes without one.
        if (!loggedIn || !m_pChannel->IsActive())
            m_pChannel->OpenForLogin(userType, oldPin);

        m_pAPDU->LoginApdu(userType, oldPin);
        m_pAPDU->ChangePin(userType, newPin, userType == CKU_USER || pLoginState->IsUserType(CKU_USER));
    });
}

void Ferrox2::InitToken(ByteView soPin, ByteView label)
{
    // Checked before the card is touched: a label that is too long must not be found out after the
    // token has been formatted.
    Require(label.size() <= MAX_LABEL_BYTE_SIZE, CKR_DATA_LEN_RANGE);
    ExecuteInTransaction([&] {
        // On failure the host's login state is dropped along with the card's login. On success the
        // explicit Logout below does the card's part and Commit cancels this one.
        Rollback logoutOnFailure([&] {
            pLoginState->DropLostLogin();
            m_pAPDU->Logout();
        });
        Format(soPin, label);
        m_pAPDU->Logout();
        logoutOnFailure.Commit();
    });
}

void Ferrox2::Format(ByteView soPin, ByteView label)
{
    // Declared outside the branch so that the scoped channel lives to the end of the function and
    // covers the label and directory steps as well as the login.
    std::optional<ScopedChannel> channel;
    if (m_pChannel->IsRequiredAtLogin())
        channel.emplace(*m_pChannel, soPin, true, m_pChannel->ConfirmationMode());
    else if (m_pAPDU->IsSecureMessagingOn())
        m_pChannel->CloseChannel();

    m_pAPDU->LoginApdu(CKU_SO, soPin);
    m_pAPDU->FormatToken();
    m_pAPDU->WriteProperty(Apdu::TokenProperty::Label, label);
    // The root is selected first so that the object directory is created there. GetTokenInfo later
    // looks for this directory to decide whether the token is initialised.
    m_pAPDU->SelectRoot();
    m_pAPDU->CreateDirectory(Apdu::kObjectDirectory, Apdu::kDirectoryAccess);
}

void Ferrox2::SetTokenLabel(ByteView label)
{
    Require(label.size() <= MAX_LABEL_BYTE_SIZE, CKR_DATA_LEN_RANGE);
    ExecuteInTransaction([&] { m_pAPDU->WriteProperty(Apdu::TokenProperty::Label, label); });
}

// Reads in stages and reports as much as was reached. If the label and the info record can be read
// but the object directory is missing, the PIN flags, version and serial number are filled in, yet
// CKF_TOKEN_INITIALIZED stays off.
void Ferrox2::GetTokenInfo(CK_TOKEN_INFO& info)
{
    Bytes label;
    // Kept outside the lambda, like the label, so that what was read survives a later step that
    // fails.
    std::optional<TokenInfo> card;
    const auto read = [&] {
        Log("%s: try read label...\n");
        label = m_pAPDU->ReadProperty(Apdu::TokenProperty::Label);

        Log("%s: try read token info...\n");
        const Bytes record = m_pAPDU->ReadProperty(Apdu::TokenProperty::Info);
        // The record is parsed by fixed layout, so any other size is refused before Parse sees it.
        if (record.size() != TokenInfo::kSize) {
            Log("%s: Invalid token info size: %d (required: %d)\n", record.size(), TokenInfo::kSize);
            Raise(CKR_GENERAL_ERROR);
        }
        card = TokenInfo::Parse(record);

        Log("%s: try select PKCS root directory...\n");
        // Must come last: the result of the whole attempt stands for "initialised", and Format
        // creates this directory as its final step.
        m_pAPDU->SelectFile(Apdu::kObjectDirectory);
    };
    // A card that is blank, or that waits for its channel, still shows as a token.
    const bool initialized = ExecuteInTransaction([&] { return Attempt(read); });
    if (!initialized)
        Log("%s: Cannot read some toke info\n");

    cp1251toUtf8(label, info.label);
    CopyBlankPadded("Velkor GOST 2", info.model);
    info.flags = CKF_LOGIN_REQUIRED | (initialized ? CKF_TOKEN_INITIALIZED : 0);
    if (card) {
        info.flags |= UserPinFlags(*card);
        info.firmwareVersion = {card->version.at(0), card->version.at(1)};
        info.ulFreePublicMemory = card->freeMemory;
        CopyBlankPadded(ToHex(card->serialNumber), info.serialNumber);
    }
    // The card reports one amount of free memory, so public and private show the same figure.
    info.ulFreePrivateMemory = info.ulFreePublicMemory;
    info.ulTotalPublicMemory = kTotalMemory;
    info.ulTotalPrivateMemory = kTotalMemory;
    info.ulMinPinLen = MIN_PIN_LEN;
    info.ulMaxPinLen = MAX_PIN_LEN;
}

} // namespace vk::FX2
