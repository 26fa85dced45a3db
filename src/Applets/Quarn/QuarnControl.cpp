// The vendor control codes: the profile, erasing, PIN counters, unlocking and fingerprints.
#include "Applets/Quarn/AuthenticationObjects.h"
#include "Applets/Quarn/Quarn.h"
#include "Applets/Quarn/TokenInfoFile.h"
#include "Applets/Quarn/WellKnownPaths.h"
#include "Tools/ByteReader.h"
#include "Tools/Functions.h"

namespace vk {

namespace {

namespace paths = WellKnownPaths;

constexpr CK_ULONG kBiometricCodes = 0x8000;
constexpr uint8_t kTagBiometricData = 0xB1;
constexpr size_t kMaxFingers = 10;

void RequireNoData(const void* pData, const CK_ULONG* pulDataLen)
{
    Require(!pData && !pulDataLen, CKR_ARGUMENTS_BAD);
}

ByteView CallerBytes(const void* pData, CK_ULONG length)
{
    Require(pData || length == 0, CKR_ARGUMENTS_BAD);
    return {static_cast<const uint8_t*>(pData), length};
}

void Deliver(ByteView result, void* pData, CK_ULONG* pulDataLen)
{
    if (uint8_t* buffer = CheckOutputBuffer(pData, pulDataLen, result.size()))
        CopyTo({buffer, result.size()}, result);
}

// Empty when the card will not tell.
Bytes ReadBiometricData(QuarnAPDU& apdu)
{
    try {
        const Bytes answer = apdu.GetData(kTagBiometricData);
        return answer.empty() ? answer : FindTlvValue(answer, kTagBiometricData);
    } catch (const Error& error) {
        Log("%s: Error reading advanced biometry support attribute: 0x%X\n", error.Code());
        return {};
    } catch (const std::runtime_error& error) {
        Log("%s: Error reading basic biometry support attribute: %s\n", error.what());
        Raise(CKR_DEVICE_ERROR);
    }
}

// The object that guards the private directory.
void GetAuthType(QuarnAPDU& apdu, void* pData, CK_ULONG* pulDataLen)
{
    const auto output = GetOutputData<CK_BYTE>(pData, pulDataLen);
    const std::optional<Bytes> fcp = output ? apdu.TrySelectFileWithFcp(paths::kPrivateDirectory) : std::nullopt;
    if (!fcp)
        return;

    const Bytes access = FindTlvValue(*fcp, kTagObjectAccess);
    if (access.size() < sizeof(uint16_t)) {
        Log("%s: Malformed tag 0x86 value\n");
        Raise(CKR_FUNCTION_FAILED);
    }
    output.Write(ByteReader(access, CKR_FUNCTION_FAILED).Skip(1).ReadByte());
}

void GetEnrolledFingers(QuarnAPDU& apdu, void* pData, CK_ULONG* pulDataLen)
{
    Require(pulDataLen, CKR_ARGUMENTS_BAD);
    apdu.SelectFileWithPath(paths::kBiometricObject);
    Deliver(apdu.ReadPublicData(0), pData, pulDataLen);
}

void GetFingerPublicData(QuarnAPDU& apdu, void* pData, CK_ULONG* pulDataLen)
{
    Require(pData && pulDataLen, CKR_ARGUMENTS_BAD);
    Require(*pulDataLen != 0, CKR_DATA_LEN_RANGE);
    apdu.SelectFileWithPath(paths::kBiometricObject);
    Deliver(apdu.ReadPublicData(ReadRecord<CK_BYTE>(pData)), pData, pulDataLen);
}

void EnrollFinger(QuarnAPDU& apdu, const void* pData, const CK_ULONG* pulDataLen)
{
    Require(pData && pulDataLen, CKR_ARGUMENTS_BAD);
    Require(*pulDataLen >= sizeof(VK_BIOMETRIC_ENROLLMENT), CKR_DATA_LEN_RANGE);
    const auto finger = ReadRecord<VK_BIOMETRIC_ENROLLMENT>(pData);
    apdu.SelectFileWithPath(paths::kBiometricObject);
    AuthenticationObjects::EnrollFinger(apdu, finger.bFingerIndex,
                                        CallerBytes(finger.pPublicData, finger.ulPublicDataLen),
                                        CallerBytes(finger.pReferenceData, finger.ulReferenceDataLen),
                                        CallerBytes(finger.pMatcherName, finger.ulMatcherNameLen));
}

void DelistFingers(QuarnAPDU& apdu, const void* pData, const CK_ULONG* pulDataLen)
{
    Require(pData && pulDataLen, CKR_ARGUMENTS_BAD);
    Require(*pulDataLen >= 1 && *pulDataLen <= kMaxFingers, CKR_DATA_LEN_RANGE);
    apdu.SelectFileWithPath(paths::kBiometricObject);
    AuthenticationObjects::DelistFingers(apdu, CallerBytes(pData, *pulDataLen));
}

} // namespace

void Quarn::Control(CK_ULONG operation, void* pData, CK_ULONG* pulDataLen)
{
    switch (operation) {
    case VK_CTRL_PKI_SET_COMPLEXITY:
        return SetComplexity(pData, pulDataLen);
    case VK_CTRL_PKI_GET_COMPLEXITY:
        if (const auto output = GetOutputData<PersonalizationData>(pData, pulDataLen))
            output.Write(ExecuteInTransaction([&] { return GetComplexity(); }));
        return;
    case VK_CTRL_PKI_ERASE_CARD:
        RequireNoData(pData, pulDataLen);
        Require(pLoginState->IsUserType(CKU_SO), CKR_USER_NOT_LOGGED_IN);
        return ExecuteInTransaction([&] { EraseCard(); });
    case VK_CTRL_PKI_GET_PIN_COUNTERS:
        if (const auto output = GetOutputData<VK_PKI_PIN_COUNTERS>(pData, pulDataLen))
            output.Write(ExecuteInTransaction([&] { return GetPinCounters(); }));
        return;
    case VK_CTRL_PKI_GET_CHALLENGE:
        if (uint8_t* buffer = CheckOutputBuffer(pData, pulDataLen, RESPONSE_SIZE))
            ExecuteInTransaction([&] { CopyTo({buffer, RESPONSE_SIZE}, m_pAPDU->GetChallenge(RESPONSE_SIZE)); });
        return;
    case VK_CTRL_PKI_UNLOCK_USER_PIN:
        Require(pLoginState->IsLoggedIn(), CKR_USER_NOT_LOGGED_IN);
        Require(pLoginState->IsUserType(CKU_SO), CKR_USER_TYPE_INVALID);
        return ExecuteInTransaction([&] { UnlockUserPin(); });
    case VK_CTRL_BIOMETRIC_ENROLL_AUTO:
        RequireNoData(pData, pulDataLen);
        return EnrollAuto();
    default:
        Require(operation & kBiometricCodes, CKR_FUNCTION_NOT_SUPPORTED);
        return ExecuteInTransaction([&] { ControlBiometrics(operation, pData, pulDataLen); });
    }
}

void Quarn::SetComplexity(const void* pData, const CK_ULONG* pulDataLen)
{
    auto profile = GetInputData<PersonalizationData>(pData, pulDataLen);
    const ScopeExit wipe([&] { PersonalizationProfile::WipeNewAdminPin(profile); });
    Require(PersonalizationProfile::Validate(profile), CKR_DATA_INVALID);

    const auto lock = scComm->Lock();
    m_PendingProfile = profile;
    m_PendingProfileTaken = true;
}

PersonalizationData Quarn::GetComplexity()
{
    PersonalizationData profile{};
    try {
        LoadProfile(false);
        profile = m_Profile.GetData();
    } catch (const Error& error) {
        if (!QuarnAPDU::IsLinkFailure(error.Code()))
            throw;
        // The caller hears the defaults. The driver keeps what it had, and reads the card again before it next acts.
        Log("%s: Cannot read the profile: 0x%X\n", error.Code());
        m_TokenUnread = true;
        PersonalizationProfile defaults;
        profile = defaults.GetData();
    }
    profile.AllowCardWipe = IsCardWipeAllowed();
    return profile;
}

VK_PKI_PIN_COUNTERS Quarn::GetPinCounters()
{
    const auto triesOf = [&](ByteView path) -> CK_BYTE {
        const std::optional<ObjectHeaderInfo> object = ReadObjectHeader(path);
        return object ? object->remainingTries : 0xFF;
    };
    return {triesOf(paths::kUserPin), triesOf(paths::kBiometricObject), triesOf(paths::kSoObject)};
}

void Quarn::UnlockUserPin()
{
    UnblockIfLocked(paths::kBiometricObject);
    if (!(GetPinStatusFlags(paths::kUserPin, kUserPinFlags) & CKF_USER_PIN_LOCKED))
        return;

    UnblockIfLocked(paths::kUserPin);
    if (auto info = TokenInfoFile::Read(*m_pAPDU)) {
        info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
        if (m_Profile.GetData().UserMustChangeAfterUnlock)
            info->flags |= CKF_USER_PIN_TO_BE_CHANGED;
        WriteTokenInfo(*info);
    }
}

// Replaces the biometric object with a fresh one, on the authority of the default SO PIN.
void Quarn::EnrollAuto()
{
    constexpr uint8_t kTries = 10;
    constexpr uint8_t kFinger = 7;
    const BioPin soPin{.pin = QuarnSettings::DefaultSoPin()};
    const Bytes builtinPin = QuarnSettings::BuiltinPin();
    const QuarnSettings::MatcherData matcher;

    ExecuteInTransaction([&] {
        const bool hasSoObject = m_pAPDU->SelectIfPresent(paths::kSoObject);
        const auto endSoAuthority = [&] {
            if (hasSoObject && !pLoginState->IsUserType(CKU_SO))
                m_pAPDU->ResetPinStatus(AuthenticationObjects::kSo);
        };
        Rollback interrupted(endSoAuthority);
        if (hasSoObject)
            Authenticate(CKU_SO, soPin);

        if (m_pAPDU->SelectIfPresent(paths::kBiometricObject))
            m_pAPDU->DeleteFile(QuarnAPDU::FileType::Key);
        if (m_pAPDU->SelectIfPresent(paths::kBuiltinPin))
            VerifyBuiltinPin(builtinPin);
        AuthenticationObjects::CreateBiometric(*m_pAPDU, matcher, kTries, kTries);
        AuthenticationObjects::EnrollFinger(*m_pAPDU, kFinger, matcher.publicData, matcher.referenceData,
                                            AuthenticationObjects::MatcherName());
        endSoAuthority();
        interrupted.Commit();
    });
}

void Quarn::ControlBiometrics(CK_ULONG operation, void* pData, CK_ULONG* pulDataLen)
{
    switch (operation) {
    case VK_CTRL_BIOMETRIC_GET_SUPPORTED:
        return GetBiometricSupport(pData, pulDataLen);
    case VK_CTRL_BIOMETRIC_GET_AUTHTYPE:
        return GetAuthType(*m_pAPDU, pData, pulDataLen);
    case VK_CTRL_BIOMETRIC_GET_ENROLLED_FINGERS_INDEXES:
        return GetEnrolledFingers(*m_pAPDU, pData, pulDataLen);
    case VK_CTRL_BIOMETRIC_GET_PUBLIC_DATA:
        return GetFingerPublicData(*m_pAPDU, pData, pulDataLen);
    case VK_CTRL_BIOMETRIC_ENROLL_FINGER:
        return EnrollFinger(*m_pAPDU, pData, pulDataLen);
    case VK_CTRL_BIOMETRIC_DELIST_FINGER:
        return DelistFingers(*m_pAPDU, pData, pulDataLen);
    default:
        Log("%s: Incorrect biometric operation code: %lu\n", operation);
        Raise(CKR_FUNCTION_NOT_SUPPORTED);
    }
}

void Quarn::GetBiometricSupport(void* pData, CK_ULONG* pulDataLen)
{
    const auto output = GetOutputData<VK_BIOMETRIC_SUPPORT>(pData, pulDataLen);
    if (!output)
        return;

    VK_BIOMETRIC_SUPPORT support = output.Read();
    try {
        const Bytes features = m_pAPDU->GetCardData(kCardDataFeatures);
        support.bSupported = (ByteReader(features, CKR_DEVICE_ERROR).ReadByte() & kFeatureBiometric) != 0;
    } catch (const Error& error) {
        Log("%s: Error reading basic biometry support: 0x%X\n", error.Code());
        throw;
    }
    support.ulUserPinType = m_Profile.GetData().UserPinType;

    const Bytes data = support.bSupported ? ReadBiometricData(*m_pAPDU) : Bytes();
    CK_ULONG room = support.ulDataLen;
    support.ulDataLen = static_cast<CK_ULONG>(data.size());
    output.Write(support);
    Deliver(data, support.pData, &room);
}

} // namespace vk
