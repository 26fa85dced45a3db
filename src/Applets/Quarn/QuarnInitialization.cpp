// Emptying a card and building its file tree.
#include "Applets/Quarn/AuthenticationObjects.h"
#include "Applets/Quarn/Freshness.h"
#include "Applets/Quarn/Quarn.h"
#include "Applets/Quarn/TokenInfoFile.h"
#include "Applets/Quarn/WellKnownPaths.h"
#include "Tools/Functions.h"

namespace vk {

namespace {

namespace paths = WellKnownPaths;
using AuthenticationObjects::kSo;
using AuthenticationObjects::kSoOrUser;
using AuthenticationObjects::kSoUserOrInternal;
using FileType = QuarnAPDU::FileType;

constexpr FileType kDF = FileType::Dedicated;
constexpr FileType kEF = FileType::Elementary;
constexpr uint16_t kAlways = kAccessAlways;
constexpr uint16_t kNever = kAccessNever;

struct FileRow
{
    FileType type;
    uint16_t id;
    std::string_view name;
    uint16_t size;
    ObjectAccess access;
};

// clang-format off
constexpr FileRow kVerificationFile =
    {kEF, 0x1000, "Verification", 0, {kAlways, kAlways, kAlways, kAlways}};

constexpr FileRow kMasterFiles[] = {
    {kDF, 0x3000, "OBRPKCS", 0, {kAlways, kNever, kSo, kSo, kSo, kSo}},
};

constexpr std::array<FileRow, 9> Pkcs11Files(uint16_t user)
{
    return {{
        {kDF, 0x3001, "PUBLIC",    0, {kAlways, kNever, kAlways, kAlways, kSo, kSo}},
        {kDF, 0x3002, "PRIVATE",   0, {kAlways, kNever, user, user, kSo, kSo}},
        {kDF, 0x3003, "MD",        0, {kAlways, kNever, kSoOrUser, kSoOrUser, kAlways, kSoOrUser}},
        {kEF, 0xC000, "TokenInfo", TokenInfoFile::kSize, {kSoOrUser, kSoOrUser, kAlways, kSoOrUser}},
        {kEF, 0xEEEE, "EEEE",      0, {kNever, kSo, kAlways, kSo}},
        {kEF, 0xEEEF, "EEEF",      0, {kSoOrUser, kSoOrUser, kAlways, kSoOrUser}},
        {kEF, 0xEEED, "EEED",      0, {kSoOrUser, kSoOrUser, kAlways, kSoOrUser}},
        {kEF, 0xEEEC, "EEEC",      0, {kNever, kSo, kAlways, kSo}},
        {kEF, 0xB000, "UserHist", 26, {kSoOrUser, kSoOrUser, kSoOrUser, kSoOrUser}},
    }};
}

constexpr FileRow kMinidriverFiles[] = {
    {kDF, 0x3005, "mscp",     0, {kAlways, kNever, kSoOrUser, kSoOrUser, kNever, kSoOrUser}},
    {kEF, 0x4000, "cardid",   0, {kNever, kSo, kAlways, kSoOrUser}},
    {kEF, 0x4001, "cardcf",   0, {kNever, kSoUserOrInternal, kAlways, kSoUserOrInternal}},
    {kEF, 0x4002, "cardapps", 0, {kNever, kSoOrUser, kAlways, kSoOrUser}},
};

constexpr FileRow kPublicFiles[] = {
    {kEF, 0x867F, "cmapfile", 0, {kSoOrUser, kSoOrUser, kAlways, kSoOrUser}},
};
// clang-format on

// "mscp", padded to eight bytes behind their count.
constexpr ByteView kCardApps = "00 08 6D 73 63 70 00 00 00 00"_hex;

// Creating a file leaves the current directory as it is.
void Create(QuarnAPDU& apdu, const FileRow& file)
{
    TlvObject fcp = MakeFcp(file.id);
    if (file.type == kEF)
        AppendTlvWord(fcp, kTagFileSize, file.size);
    AppendTlv(fcp, kTagObjectAccess,
              file.type == kEF ? file.access.ToElementaryFileBytes() : file.access.ToDedicatedFileBytes());
    AppendTlv(fcp, kTagFileName, AsBytes(file.name));
    apdu.CreateFile(file.type, fcp);
}

void CreateTree(QuarnAPDU& apdu, uint32_t userPinType)
{
    const auto fill = [&](ByteView directory, std::span<const FileRow> files) {
        apdu.SelectFileWithPath(directory);
        for (const FileRow& file : files)
            Create(apdu, file);
    };
    fill(paths::kMasterFile, kMasterFiles);
    fill(paths::kPkcs11Directory, Pkcs11Files(PinTypeToPinReference(userPinType)));
    fill(paths::kMinidriverDirectory, kMinidriverFiles);
    fill(paths::kPublicDirectory, kPublicFiles);
}

} // namespace

struct Quarn::InitializationSettings
{
    Bytes builtinPin = QuarnSettings::BuiltinPin();
    Bytes internalPin = QuarnSettings::InternalPin();
    Bytes cardId = QuarnSettings::CardId();
    QuarnSettings::MatcherData matcher;
};

void Quarn::InitToken(ByteView soPin, ByteView label)
{
    const std::string labelText = DecodeLabel(label);
    const InitializationSettings settings;
    const ScopedTransaction transaction(scComm);

    // Whatever could make the new tree unusable is refused while the old one still stands.
    const BioPin givenPin = UnpackBioPin(soPin);
    const ByteView profilePin = ByteView(m_PendingProfile.NewAdminPin).first(m_PendingProfile.NewAdminPinLength);
    const BioPin soSecret{.pin = ToBytes(profilePin.empty() ? ByteView(givenPin.pin) : profilePin)};
    AuthenticationObjects::CheckSoSecret(m_PendingProfile, soSecret.pin);
    PinTypeToPinReference(m_PendingProfile.UserPinType);

    m_Reselected = true;
    Require(m_pAPDU->SelectByAid() == kSwSuccess, CKR_TOKEN_NOT_RECOGNIZED);

    // Nobody is logged in afterwards, so the SO's rights must not stay open on the card, however far we get.
    Rollback interrupted([&] {
        if (!m_pSM->IsActive())
            StartSecureMessaging();
        if (m_pAPDU->TrySelectFile(paths::kSoObject))
            m_pAPDU->ResetPinStatus(kSo);
    });
    TakeOverAndErase(givenPin, settings.builtinPin);
    // The PINs whose changes they would record are gone.
    m_UnrecordedPinChanges.clear();

    VerifyBuiltinPin(settings.builtinPin);
    m_pAPDU->GenerateSMKeyPair(kSecureMessagingRsa);
    m_pAPDU->GenerateSMKeyPair(kSecureMessagingEc);
    try {
        m_ChannelChosen = true;
        m_SessionWanted = false;
        m_pSM->setSecureMessagingMode(m_PendingProfile.SecureMessagingMode);
        StartSecureMessaging();
    } catch (const Error&) {
        Log("%s: Secure messaging failed\n");
    }

    CreateAuthenticationObjects(soSecret, settings);
    CreateTree(*m_pAPDU, m_PendingProfile.UserPinType);
    FillFiles(settings.cardId, labelText);
    EndSoRights();
    interrupted.Commit();
}

// With its token information written the token is built, and a card that will not end the SO's rights does not
// unmake it. An answer that was lost may still come: the caller hears of that, and the ending is tried again.
void Quarn::EndSoRights()
{
    try {
        EndVerifiedState(CKU_SO);
    } catch (const Error& error) {
        if (QuarnAPDU::IsLinkFailure(error.Code()))
            throw;
        Log("%s: The card kept the SO verified after initialisation: 0x%X\n", error.Code());
    }
}

bool Quarn::IsCardWipeAllowed()
{
    constexpr size_t kDeleteCondition = 5;
    const FileControlInfo masterFile = ParseFcp(m_pAPDU->SelectFileWithFcp(paths::kMasterFile));
    return ObjectAccess::FromDedicatedFileBytes(masterFile.access).GetCondition(kDeleteCondition) ==
           AuthenticationObjects::kBuiltinPin;
}

void Quarn::TakeOverAndErase(const BioPin& soPin, ByteView builtinPin)
{
    const bool wipe = IsCardWipeAllowed();
    if (!wipe) {
        if (!m_pAPDU->SelectIfPresent(paths::kSoObject)) {
            VerifyBuiltinPin(builtinPin);
            AuthenticationObjects::CreateSo(*m_pAPDU, m_Profile.GetData(), soPin.pin);
        }
        Authenticate(CKU_SO, soPin);
    }

    // From here on a cached PIN belongs to an object that is about to go.
    pLoginState->DropLostLogin();
    m_pSM->StopSecureMessaging();
    if (!wipe)
        return EraseCard();

    VerifyBuiltinPin(builtinPin);
    m_pAPDU->SelectMF();
    m_pAPDU->DeleteFile(kDF);
}

void Quarn::EraseCard()
{
    // The SO object grants the deletions, so it goes last.
    bool hasSoObject = false;
    for (const FileType type : {kDF, FileType::Any}) {
        m_pAPDU->SelectMF();
        for (const uint16_t fileId : m_pAPDU->ListFiles(type)) {
            hasSoObject |= fileId == kSo;
            if (fileId == kSo || fileId == AuthenticationObjects::kBuiltinPin)
                continue;
            m_pAPDU->SelectFileWithPath(Concat({paths::kMasterFile, BigEndian16(fileId)}));
            m_pAPDU->DeleteFile(type);
        }
    }
    if (hasSoObject) {
        m_pAPDU->SelectFileWithPath(paths::kSoObject);
        m_pAPDU->DeleteFile(FileType::Any);
    }
}

void Quarn::CreateAuthenticationObjects(const BioPin& soSecret, const InitializationSettings& settings)
{
    using namespace AuthenticationObjects;

    m_pAPDU->SelectMF();
    CreateSo(*m_pAPDU, m_PendingProfile, soSecret.pin);
    PersonalizationProfile::WipeNewAdminPin(m_PendingProfile);
    Create(*m_pAPDU, kVerificationFile);
    Authenticate(CKU_SO, soSecret);

    const uint32_t userPinType = m_PendingProfile.UserPinType;
    if (UsesFinger(userPinType)) {
        CreateBiometric(*m_pAPDU, settings.matcher, m_PendingProfile.UserMaxAttempts, m_PendingProfile.Reserved4);
        m_pAPDU->SelectFileWithPath(paths::kBiometricObject);
        DelistFingers(*m_pAPDU, std::array<uint8_t, 2>{0x01, kPlaceholderFinger});
    }
    CreateUserComposite(*m_pAPDU, userPinType);
    CreateInternalPin(*m_pAPDU, settings.internalPin);
    CreateSharedComposites(*m_pAPDU, userPinType);
}

void Quarn::FillFiles(ByteView cardId, std::string_view label)
{
    m_Profile.SetData(m_PendingProfile);
    m_Profile.MarkInitialized();
    m_Profile.SaveToCard(*m_pAPDU);

    m_ContainerMap.CreateDefault(*m_pAPDU);
    Freshness::CreateDefault(*m_pAPDU);
    m_pAPDU->SelectFileWithPath(paths::kCardId);
    m_pAPDU->WriteFile(Concat({BigEndian16(cardId.size()), cardId}));
    m_pAPDU->SelectFileWithPath(paths::kCardApps);
    m_pAPDU->WriteFile(kCardApps);

    CK_TOKEN_INFO info = MakeDefaultTokenInfo();
    CopyBlankPadded(label, info.label);
    info.flags |= CKF_TOKEN_INITIALIZED;
    if (m_Profile.GetData().UserMustChangeAfterFirstUse)
        info.flags |= CKF_USER_PIN_TO_BE_CHANGED;
    WriteTokenInfo(info);
}

} // namespace vk
