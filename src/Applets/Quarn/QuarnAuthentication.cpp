// Proving a user to the card, doing so again when the card forgets, and setting PINs.
#include "Applets/Quarn/AuthenticationObjects.h"
#include "Applets/Quarn/Quarn.h"
#include "Applets/Quarn/TokenInfoFile.h"
#include "Applets/Quarn/WellKnownPaths.h"
#include "ProtectedAuthentification.h"
#include "Software/OpenSSLCall.h"
#include "Software/SWDigestFactory.h"
#include "Tools/Functions.h"
#include "Tools/OpenSSLWrappers.h"

#include <algorithm>

namespace vk {

namespace {

constexpr uint8_t kClaIso = 0x00;
constexpr uint8_t kClaProprietary = 0x80;
constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kInsExternalAuthenticate = 0x82;

// In an object's header.
constexpr uint8_t kClassMask = 0x0F;
constexpr uint8_t kClassPin = 0x00;
constexpr uint8_t kClassKey = 0x01;
constexpr uint8_t kClassProtectedVerify = 0x40;
constexpr uint8_t kAlgorithmDes = 0x10;

constexpr size_t kDesSize = 8; // of a block, a key and a challenge
constexpr size_t kTwoKeySize = 2 * kDesSize;

// The card has judged the cached PIN, or has nothing left to judge it by.
constexpr CK_RV kRejections[] = {CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_SIGNATURE_INVALID,
                                 CKR_USER_PIN_NOT_INITIALIZED};

struct Role
{
    ByteView path;
    uint16_t fileId;
};

Role RoleOf(CK_USER_TYPE userType)
{
    if (userType == CKU_SO)
        return {WellKnownPaths::kSoObject, AuthenticationObjects::kSo};
    if (userType == CKU_USER)
        return {WellKnownPaths::kUserPin, AuthenticationObjects::kUserPin};
    Log("%s: Wrong user type: %d\n", userType);
    Raise(CKR_GENERAL_ERROR);
}

// Two-key triple DES in CBC mode from a zero block. Parity bits play no part.
Bytes Encipher(ByteView key, ByteView data)
{
    Assert(key.size() == kTwoKeySize, "key.size() == 16");
    const std::array<uint8_t, kDesSize> zeros{};
    const OpenSSLWrapper context(EVP_CIPHER_CTX_new());
    Bytes cryptogram(data.size());
    int size = 0;
    CallOpenSSL("%s: Cannot encipher the challenge: %s\n", [&] {
        return EVP_EncryptInit_ex(context.Get(), EVP_des_ede_cbc(), nullptr, key.data(), zeros.data()) == 1 &&
               EVP_EncryptUpdate(context.Get(), cryptogram.data(), &size, data.data(), static_cast<int>(data.size())) ==
                   1;
    });
    return cryptogram;
}

// Shows that we know the PIN without sending it.
Bytes MakePinCryptogram(ByteView pin, ByteView challenge)
{
    constexpr size_t kRandomSize = 32;
    const Bytes digest = SWDigestFactory::Digest({CKM_SHA_1, nullptr, 0}, pin);
    const Bytes cryptogram =
        Encipher(ByteView(digest).first(kTwoKeySize), Concat({MakePseudoRandomBytes(kRandomSize), challenge}));
    return ToBytes(ByteView(cryptogram).last(2 * kDesSize));
}

void RequireDesKey(const ObjectHeaderInfo& object)
{
    if (!(object.algorithm & kAlgorithmDes)) {
        Log("%s: Unsupported key type for external authentication. algorithm = %02.2X\n", object.algorithm);
        Raise(CKR_FUNCTION_NOT_SUPPORTED);
    }
}

void RequireOrLog(bool condition, CK_RV code, const LogFormat& complaint)
{
    if (!condition) {
        Log(complaint);
        Raise(code, complaint.position);
    }
}

CK_FLAGS ToBeChangedFlag(CK_USER_TYPE userType)
{
    return userType == CKU_SO ? CKF_SO_PIN_TO_BE_CHANGED : CKF_USER_PIN_TO_BE_CHANGED;
}

} // namespace

Bytes Quarn::PreparePin(CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG pinLength, PinPurpose purpose)
{
    const PersonalizationData profile = GetProfile();
    if (userType == CKU_USER) {
        if (!pPin) {
            RequireOrLog(UsesFinger(profile.UserPinType), CKR_PIN_INVALID, "%s: BIO authentification disable!!!\n");
            return PrepareFinger(purpose);
        }
        RequireOrLog(UsesPin(profile.UserPinType), CKR_PIN_INVALID, "%s: PIN authentification disabled!!!\n");
    }
    if (userType == CKU_SO && profile.AdminIsChalResp == 1)
        Require(pinLength % kDesSize == 0, CKR_PIN_LEN_RANGE);

    if (userType == CKU_VK_SO_RESPONSE) {
        Require(pPin, CKR_ARGUMENTS_BAD);
        if (pinLength != RESPONSE_SIZE) {
            Log("%s: pinDataSize (%d) not equal RESPONSE_SIZE (%d)\n", pinLength, RESPONSE_SIZE);
            Raise(CKR_PIN_LEN_RANGE);
        }
        return PackBioPin({.pin = ToBytes({pPin, RESPONSE_SIZE})});
    }

    const Bytes pin = Applet::PreparePin(userType, pPin, pinLength, purpose);
    AuthenticationObjects::CheckPinLength(pin);
    return PackBioPin({.pin = pin});
}

Bytes Quarn::PrepareFinger(PinPurpose purpose)
{
    BIOSupport& library = GetProtectedAuthentification().GetBIOSupport();
    if (purpose == PinPurpose::Login)
        return PackBioPin(library.Authenticate(scComm->GetReaderName()));

    Require(purpose == PinPurpose::InitPin, CKR_FUNCTION_NOT_SUPPORTED);
    library.EnrollAuto(scComm->GetReaderName());
    return {};
}

void Quarn::Login(CK_USER_TYPE userType, ByteView pin)
{
    ExecuteInTransaction([&] { Authenticate(userType, UnpackBioPin(pin)); });
}

void Quarn::Authenticate(CK_USER_TYPE userType, const BioPin& credentials)
{
    RequireOrLog(!credentials.secret.empty() || !credentials.pin.empty(), CKR_PIN_INVALID, "%s: No PIN and BIO\n");

    if (userType == CKU_USER) {
        if (credentials.biometric)
            PresentFinger(credentials);
        if (!credentials.pin.empty())
            PresentSecret(userType, WellKnownPaths::kUserPin, credentials.pin);
        return;
    }

    RequireOrLog(userType == CKU_SO || userType == CKU_VK_SO_RESPONSE, CKR_GENERAL_ERROR, "%s: Unknown user type\n");
    if (credentials.pin.empty()) {
        Log("%s: PIN must be present for this user type: %d\n", userType);
        Raise(CKR_PIN_INVALID);
    }
    PresentSecret(userType, WellKnownPaths::kSoObject, credentials.pin);
    try {
        UnblockIfLocked(WellKnownPaths::kBiometricObject);
    } catch (const std::exception&) {
        // The SO is logged in all the same.
    }
}

void Quarn::PresentFinger(const BioPin& credentials)
{
    Require(m_pAPDU->SelectIfPresent(WellKnownPaths::kBiometricObject), CKR_USER_PIN_NOT_INITIALIZED);
    m_pAPDU->SendTicket(credentials.header, Encipher(credentials.secret, m_pAPDU->GetChallenge(kDesSize)));
}

void Quarn::PresentSecret(CK_USER_TYPE userType, ByteView objectPath, ByteView secret)
{
    const std::optional<ObjectHeaderInfo> object = ReadObjectHeader(objectPath);
    if (!object)
        Raise(CKR_USER_PIN_NOT_INITIALIZED);

    const uint8_t objectClass = object->objectClass & kClassMask;
    if (userType == CKU_VK_SO_RESPONSE) {
        RequireDesKey(*object);
        m_pAPDU->SendWithData(kClaProprietary, kInsExternalAuthenticate, secret);
    } else if (objectClass == kClassKey) {
        RequireDesKey(*object);
        Require(secret.size() == kDesSize, CKR_PIN_LEN_RANGE);
        // With both keys alike, triple DES is single DES.
        const Bytes response = Encipher(Concat({secret, secret}), m_pAPDU->GetChallenge(kDesSize));
        m_pAPDU->SendWithData(kClaProprietary, kInsExternalAuthenticate, response);
    } else if (objectClass != kClassPin) {
        Log("%s: Wrong KO class - failed to authenticate - class = %02.2X algorithm = %02.2X\n", object->objectClass,
            object->algorithm);
        Raise(CKR_DEVICE_ERROR);
    } else if (object->objectClass & kClassProtectedVerify && !m_pSM->IsActive()) {
        m_pAPDU->SendWithData(kClaProprietary, kInsVerify, MakePinCryptogram(secret, m_pAPDU->GetChallenge(kDesSize)));
    } else {
        m_pAPDU->SendWithData(kClaIso, kInsVerify, secret);
    }
}

void Quarn::RecoverAuthenticationState()
{
    const LoginCredentials login = pLoginState->GetCredentials();
    if (login.replayable) {
        try {
            Authenticate(login.userType, UnpackBioPin(login.pin));
        } catch (const Error& error) {
            if (std::ranges::find(kRejections, error.Code()) != std::end(kRejections))
                GiveUpLogin();
            throw;
        }
    } else if (login.userType != kNobody && m_Reselected) {
        GiveUpLogin();
    }
    m_Reselected = false;
}

// Every further attempt would cost a try.
void Quarn::GiveUpLogin()
{
    const CK_USER_TYPE userType = pLoginState->GetUserType();
    pLoginState->DropLostLogin();
    try {
        // A finger may have passed before the PIN failed, and nobody could log it out afterwards.
        EndVerifiedState(userType);
    } catch (const Error&) {
        // The caller must hear of the login.
    }
    Raise(CKR_USER_NOT_LOGGED_IN);
}

void Quarn::Logout()
{
    ExecuteInTransaction([&] { EndVerifiedState(pLoginState->GetUserType()); });
}

void Quarn::EndVerifiedState(CK_USER_TYPE userType)
{
    const Role role = RoleOf(userType);
    if (m_pAPDU->SelectIfPresent(role.path)) {
        m_pAPDU->ResetPinStatus(role.fileId);
    } else {
        Log("%s: Cannot find file %s\n", role.path);
        Require(userType != CKU_SO, CKR_DEVICE_ERROR);
    }
    if (userType == CKU_USER && m_pAPDU->SelectIfPresent(WellKnownPaths::kBiometricObject))
        m_pAPDU->ResetPinStatus(AuthenticationObjects::kBiometric);
}

void Quarn::InitPIN(ByteView pin)
{
    // A finger has been enrolled by the biometric library already.
    const uint32_t userPinType = GetProfile().UserPinType;
    if (pin.empty())
        return RequireOrLog(UsesFinger(userPinType), CKR_PIN_INVALID, "%s: Empty PIN with disabled BIO\n");
    const BioPin credentials = UnpackBioPin(pin);
    if (credentials.biometric)
        return RequireOrLog(UsesFinger(userPinType), CKR_PIN_INVALID, "%s: BIO disabled\n");

    RequireOrLog(UsesPin(userPinType), CKR_FUNCTION_NOT_SUPPORTED, "%s: PIN disabled\n");
    RequireOrLog(!credentials.pin.empty(), CKR_PIN_INCORRECT, "%s: PIN disabled\n");
    const Bytes builtinPin = QuarnSettings::BuiltinPin();

    ExecuteInTransaction([&] {
        const ScopedSecureMessagingSession session(*m_pSM);
        VerifyBuiltinPin(builtinPin);
        if (m_pAPDU->SelectIfPresent(WellKnownPaths::kUserPin)) {
            m_pAPDU->ChangePin(credentials.pin);
        } else {
            m_pAPDU->SelectMF();
            AuthenticationObjects::CreateUserPin(*m_pAPDU, m_Profile.GetData(), credentials.pin);
        }
        // The card holds the new PIN: the call has succeeded.
        m_UnrecordedPinChanges.push_back({.record = [this] { RefreshUserPinFlags(); }});
        RecordPinChanges();
    });
}

void Quarn::SetPIN(CK_USER_TYPE userType, ByteView oldPin, ByteView newPin)
{
    const PersonalizationData profile = GetProfile();
    const BioPin credentials = UnpackBioPin(newPin);
    if (userType == CKU_USER) {
        if (UsesFinger(profile.UserPinType) && credentials.biometric)
            return Login(userType, newPin);
        Require(UsesPin(profile.UserPinType) || credentials.pin.empty(), CKR_FUNCTION_NOT_SUPPORTED);
    }
    RequireOrLog(!credentials.pin.empty(), CKR_PIN_INCORRECT, "%s: No new PIN selected\n");
    if (userType == CKU_SO)
        AuthenticationObjects::CheckSoSecret(profile, credentials.pin);

    ExecuteInTransaction([&] {
        const ScopedSecureMessagingSession session(*m_pSM);
        ChangePin(userType, UnpackBioPin(oldPin), credentials);
    });
}

void Quarn::ChangePin(CK_USER_TYPE userType, const BioPin& oldPin, const BioPin& newPin)
{
    const Role role = RoleOf(userType);
    const bool loggedIn = pLoginState->IsUserType(userType);

    Authenticate(userType, oldPin);
    bool changed = false;
    Rollback interrupted([&] {
        // The slot learns the new PIN only from a call that succeeds, and the old one would now cost a try.
        if (loggedIn && changed)
            pLoginState->DropLostLogin();
        if (!loggedIn || changed)
            m_pAPDU->ResetPinStatus(role.fileId);
    });

    m_pAPDU->SelectFileWithPath(role.path);
    try {
        m_pAPDU->ChangePin(newPin.pin);
    } catch (const Error& error) {
        // The card may have taken it, and only the answer is lost.
        changed = QuarnAPDU::IsLinkFailure(error.Code());
        throw;
    }
    interrupted.Commit();

    // The card holds the new PIN, so the call has succeeded: an application told otherwise would spend the tries of
    // the old one. What fails from here on is logged, and recorded by a later call, which must not find the PIN
    // expired meanwhile.
    m_Profile.SetStartDateNow();
    const CK_FLAGS toBeChanged = ToBeChangedFlag(userType);
    m_TokenInfo.flags &= ~toBeChanged;
    const auto record = [this, userType] {
        m_Profile.ResetStartDate(*m_pAPDU);
        ClearPinToBeChanged(userType);
    };
    m_UnrecordedPinChanges.push_back({.record = record, .cleared = toBeChanged});
    const bool verified = Afterwards("%s: Cannot verify the new PIN: 0x%X\n", [&] {
        if (loggedIn)
            m_pAPDU->ResetPinStatus(role.fileId);
        Authenticate(userType, newPin);
    });
    if (verified)
        RecordPinChanges();
    else if (loggedIn)
        m_Reselected = true; // so that the next call presents the new PIN, which the slot caches now
    if (!loggedIn &&
        !Afterwards("%s: Cannot end the verified state: 0x%X\n", [&] { m_pAPDU->ResetPinStatus(role.fileId); })) {
        // Nobody is logged in, and selecting the applet anew makes the card forget whom it verified.
        Afterwards("%s: Cannot select the applet: 0x%X\n", [&] { m_pAPDU->SelectByAid(); });
        m_Reselected = true;
    }
}

// What the token information and the start date keep of the PIN changes that the card has taken. Writing them takes
// a login on the card, so what a call cannot write waits, in its order, for the next call that has one.
void Quarn::RecordPinChanges()
{
    while (!m_UnrecordedPinChanges.empty() &&
           Afterwards("%s: Cannot record a PIN change: 0x%X\n", m_UnrecordedPinChanges.front().record))
        m_UnrecordedPinChanges.pop_front();
}

bool Quarn::IsPinNotExpired()
{
    const auto lock = scComm->Lock();
    const LoginCredentials login = pLoginState->GetCredentials();
    if (login.userType == CKU_SO)
        return !(m_TokenInfo.flags & CKF_SO_PIN_TO_BE_CHANGED);
    if (login.userType != CKU_USER || UnpackBioPin(login.pin).biometric)
        return true;
    return !(m_TokenInfo.flags & CKF_USER_PIN_TO_BE_CHANGED) && m_Profile.IsWithinValidity();
}

void Quarn::VerifyBuiltinPin(ByteView builtinPin)
{
    m_pAPDU->SelectFileWithPath(WellKnownPaths::kBuiltinPin);
    m_pAPDU->SendWithData(kClaIso, kInsVerify, builtinPin);
}

// Selects the object too.
std::optional<ObjectHeaderInfo> Quarn::ReadObjectHeader(ByteView path)
{
    const std::optional<Bytes> fcp = m_pAPDU->SelectWithFcpIfPresent(path);
    return fcp ? std::optional(ParseObjectHeader(*fcp)) : std::nullopt;
}

CK_FLAGS Quarn::GetPinStatusFlags(ByteView path, const PinFlags& flags)
{
    const std::optional<ObjectHeaderInfo> object = ReadObjectHeader(path);
    if (!object)
        return 0;
    const uint8_t remaining = object->remainingTries;
    return flags.initialized | (remaining < object->maxTries ? flags.countLow : 0) |
           (remaining == 1 ? flags.finalTry : 0) | (remaining == 0 ? flags.locked : 0);
}

void Quarn::UnblockIfLocked(ByteView path)
{
    const std::optional<ObjectHeaderInfo> object = ReadObjectHeader(path);
    if (object && object->remainingTries == 0)
        m_pAPDU->ResetRetryCounter();
}

// The change waits for a card that shows the file.
CK_TOKEN_INFO Quarn::ReadTokenInfoToChange()
{
    try {
        return TokenInfoFile::ReadWhole(*m_pAPDU);
    } catch (const Error&) {
        Log("%s: Cannot read token info\n");
        throw;
    }
}

void Quarn::ClearPinToBeChanged(CK_USER_TYPE userType)
{
    CK_TOKEN_INFO info = ReadTokenInfoToChange();
    info.flags &= ~ToBeChangedFlag(userType);
    WriteTokenInfo(info);
}

void Quarn::RefreshUserPinFlags()
{
    CK_TOKEN_INFO info = ReadTokenInfoToChange();
    info.flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED);
    info.flags |= GetPinStatusFlags(WellKnownPaths::kUserPin, kUserPinFlags);
    if (m_Profile.GetData().UserMustChangeAfterFirstUse)
        info.flags |= CKF_USER_PIN_TO_BE_CHANGED;
    WriteTokenInfo(info);
}

} // namespace vk
