// Logins, PINs, initialisation and the token's information.
#include "Applets/Ferrox/Ferrox1.h"

#include "ProtectedAuthentification.h"
#include "Tools/CodePage.h"
#include "Tools/Functions.h"

namespace vk::FX1 {
namespace {

constexpr size_t kMinPinLength = 6;
constexpr size_t kMaxPinLength = 32;
constexpr CK_ULONG kTotalMemory = 0x12000;
constexpr CK_VERSION kFirmwareVersion{1, 6};
constexpr uint16_t kPinpadLanguage = 0x0419;

constexpr MechanismEntry kMechanisms[] = {
    {CKM_GOSTR3410_KEY_PAIR_GEN, 0, 0, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410, 0, 0, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3410_WITH_GOSTR3411, 0, 0, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3410_DERIVE, 0, 0, CKF_HW | CKF_DERIVE},
    {CKM_GOSTR3411, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_CMS_SIG, 0, 0, CKF_HW | CKF_SIGN},
};

void CheckPinLength(ByteView pin)
{
    Require(pin.size() >= kMinPinLength && pin.size() <= kMaxPinLength, CKR_PIN_LEN_RANGE);
}

} // namespace

void Ferrox1::RegisterMechanisms(const MechanismRegistrar& add)
{
    for (const MechanismEntry& mechanism : kMechanisms)
        add(mechanism);
}

VascoReader& Ferrox1::GetVascoReader() const
{
    return GetProtectedAuthentification().GetVascoReader();
}

// The result is the reader's CK_RV, or a status word that it passes on from the card.
void Ferrox1::CheckPinpadResult(CK_RV result)
{
    if (result != CKR_OK)
        CheckStatusWord(static_cast<StatusWord>(result));
}

StatusWord Ferrox1::VerifyPinWithFallback(ByteView pin, CK_USER_TYPE userType)
{
    const auto user = static_cast<uint8_t>(userType);
    StatusWord status = m_Apdu.VerifyPinCmd(pin, user);
    if (status == kSwUsePinpad) {
        const CK_RV result = GetVascoReader().VerifyPin(*scComm, user);
        status = result == CKR_OK ? kSwSuccess : static_cast<StatusWord>(result);
    }
    if (status != CKR_DEVICE_MEMORY && status != kSwAppletFailure)
        return status;

    // An applet that has run out of memory gets one more try, with the help of its companion.
    if (m_Apdu.SelectCompanionApplet() != kSwSuccess)
        return status;
    m_Apdu.CompanionBeforeRetry();
    SelectApplet();
    status = m_Apdu.VerifyPinCmd(pin, user);
    m_Apdu.SelectCompanionApplet();
    m_Apdu.CompanionAfterRetry();
    SelectApplet();
    return status;
}

bool Ferrox1::Relogin(CK_USER_TYPE userType)
{
    const LoginCredentials cached = pLoginState->GetCredentials();
    if (cached.userType != userType)
        return false;

    // Another program may have changed the PIN. Unless the card takes ours, it must not cost a second try.
    Rollback forget([&] { pLoginState->DropLostLogin(); });
    if (VerifyPinWithFallback(cached.pin, userType) != kSwSuccess)
        return false;
    forget.Commit();
    return true;
}

void Ferrox1::Login(CK_USER_TYPE userType, ByteView pin)
{
    CheckPinLength(pin);
    ExecuteOnTestedCard([&] { CheckStatusWord(VerifyPinWithFallback(pin, userType)); });
}

void Ferrox1::Logout()
{
    ExecuteOnTestedCard([&] { m_Apdu.LogoutCmd(); });
}

void Ferrox1::InitPIN(ByteView pin)
{
    CheckPinLength(pin);
    ExecuteOnTestedCard([&] {
        StatusWord status = m_Apdu.InitPinCmd(pin);
        if (status == CKR_USER_NOT_LOGGED_IN && Relogin(CKU_SO))
            status = m_Apdu.InitPinCmd(pin);
        if (status == kSwUsePinpad)
            status = GetVascoReader().InitPin(*scComm, kPinpadLanguage, true);
        CheckStatusWord(status);
    });
}

void Ferrox1::SetPIN(CK_USER_TYPE userType, ByteView oldPin, ByteView newPin)
{
    CheckPinLength(oldPin);
    CheckPinLength(newPin);
    const auto user = static_cast<uint8_t>(userType);
    ExecuteOnTestedCard([&] {
        const StatusWord status = m_Apdu.ChangePinCmd(user, oldPin, newPin);
        if (status != kSwUsePinpad)
            return CheckStatusWord(status);

        CheckPinpadResult(GetVascoReader().ChangePin(*scComm, user));
        // The call has succeeded, but the card's PIN is what the user typed: the slot must not go on to cache newPin.
        throw Error(CKR_OK);
    });
}

void Ferrox1::InitToken(ByteView soPin, ByteView label)
{
    CheckPinLength(soPin);
    Require(label.size() <= MAX_LABEL_BYTE_SIZE, CKR_DATA_LEN_RANGE);
    ExecuteOnTestedCard([&] { m_Apdu.InitTokenCmd(soPin, label); });
}

void Ferrox1::SetTokenLabel(ByteView label)
{
    Require(label.size() <= MAX_LABEL_BYTE_SIZE, CKR_DATA_LEN_RANGE);
    ExecuteInTransaction([&] { m_Apdu.WriteLabelCmd(label); });
}

void Ferrox1::GetTokenInfo(CK_TOKEN_INFO& info)
{
    const ScopedTransaction transaction(scComm);
    VascoReaderProperties properties;
    CK_ULONG length = sizeof properties;
    const bool onPinpad = GetVascoReader().GetProperties(*scComm, &properties, &length) == CKR_OK;

    SelectApplet();
    RunSelfTestsOnce();
    const Status card = m_Apdu.GetStatusCmd();
    cp1251toUtf8(m_Apdu.ReadLabelCmd(), info.label);

    CopyBlankPadded("Pravel GOST", info.model);
    CopyBlankPadded(ToHex(card.serialNumber), info.serialNumber);
    info.flags = card.flags | CKF_LOGIN_REQUIRED | PinFlags(card.user, card.securityOfficer);
    if (onPinpad)
        info.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    info.ulTotalPublicMemory = kTotalMemory;
    info.ulTotalPrivateMemory = kTotalMemory;
    info.ulFreePublicMemory = card.freeMemory;
    info.ulFreePrivateMemory = card.freeMemory;
    info.ulMinPinLen = kMinPinLength;
    info.ulMaxPinLen = kMaxPinLength;
    info.firmwareVersion = kFirmwareVersion;
}

} // namespace vk::FX1
