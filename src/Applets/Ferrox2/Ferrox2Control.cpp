// The vendor controls of FX2 tokens.
#include "Applets/Ferrox2/Ferrox2.h"

#include "Tools/ByteReader.h"
#include "Tools/Functions.h"

namespace vk::FX2 {
namespace {

// A policy byte has the five flags in its low bits and the value above them.
constexpr size_t kPolicyFlagCount = 5;
// Five flag bits leave three for the value, so 7 is the largest that fits: 7 << 5 is 224, and with
// all flags set the byte is 255.
constexpr CK_ULONG kMaxPolicyValue = 7;

// With value 3 and flags 0 and 4 set, the result is 96 + 1 + 16 = 113, or 0x71.
uint8_t PackPolicy(const PinPolicy& policy)
{
    // Checked before the shift, as the cast at the end would silently drop the high bits of a
    // larger value.
    Require(policy.value <= kMaxPolicyValue, CKR_DATA_INVALID);
    CK_ULONG packed = policy.value << kPolicyFlagCount;
    // A flag counts as set just when it equals CK_TRUE; other nonzero values are packed as 0.
    for (size_t bit = 0; bit < kPolicyFlagCount; ++bit)
        packed |= CK_ULONG{policy.flags[bit] == CK_TRUE} << bit;
    return static_cast<uint8_t>(packed);
}

// Reverses PackPolicy: 0x71 gives flags 0 and 4 and the value 3. Each byte is a valid policy, so
// there is nothing to refuse.
void UnpackPolicy(uint8_t packed, PinPolicy& policy)
{
    for (size_t bit = 0; bit < kPolicyFlagCount; ++bit)
        policy.flags[bit] = (packed >> bit) & 1;
    policy.value = packed >> kPolicyFlagCount;
}

} // namespace

// Maps each control code to its handler. Input records are taken through GetInputData before a
// handler uses them, and unknown codes raise CKR_FUNCTION_NOT_SUPPORTED.
void Ferrox2::Control(CK_ULONG operation, void* pData, CK_ULONG* pulDataLen)
{
    switch (operation) {
    case VK_CTRL_FX2_UNBLOCK_PIN:
        // The role is checked before the input is looked at, so a caller who is not the user gets
        // this error even with bad data.
        Require(pLoginState->IsUserType(CKU_USER), CKR_USER_TYPE_INVALID);
        return UnblockPin(GetInputData<PukInfo>(pData, pulDataLen));
    case VK_CTRL_FX2_SET_PUK:
        return SetPuk(GetInputData<PukInfo>(pData, pulDataLen));
    case VK_CTRL_FX2_GET_EXTENDED_INFO:
        // The card is read only if there is an output to fill; a call that yields none returns
        // without card traffic.
        if (const auto output = GetOutputData<ExtendedInfo>(pData, pulDataLen))
            output.Write(ReadExtendedInfo());
        return;
    case VK_CTRL_FX2_GET_CHECKSUM:
        if (uint8_t* output = CheckOutputBuffer(pData, pulDataLen, Apdu::CHECK_SUM_SIZE))
            CopyTo({output, Apdu::CHECK_SUM_SIZE}, ReadChecksum());
        return;
    case VK_CTRL_FX2_SET_USER_PIN_POLICY:
        return SetPinPolicy(Apdu::EPPT_User, GetInputData<PinPolicy>(pData, pulDataLen));
    case VK_CTRL_FX2_SET_USER_SIGN_PIN_POLICY:
        return SetPinPolicy(Apdu::EPPT_UserSign, GetInputData<PinPolicy>(pData, pulDataLen));
    case VK_CTRL_FX2_SET_PROTECTED_CHANNEL:
        return SetProtectedChannel(pData, pulDataLen);
    case VK_CTRL_FX2_CHECK_PROTECTED_CHANNEL:
        return CheckProtectedChannel(pData, pulDataLen);
    case VK_CTRL_FX2_CREATE_SM_KEY_PAIR:
        return CreateSmKeyPair(pData, pulDataLen);
    default:
        Raise(CKR_FUNCTION_NOT_SUPPORTED);
    }
}

// Changes the context-specific PIN, with or without proof of the current one. Both PINs are
// prepared before the transaction starts, so one of the wrong length fails without costing a try
// on the card.
void Ferrox2::UnblockPin(const PukInfo& pins)
{
    Require(pins.pNew, CKR_PIN_INVALID);
    Require(pins.ulNewLen != 0, CKR_PIN_LEN_RANGE);
    const bool hasCurrent = pins.pCurrent != nullptr;
    // Pointer and length must agree: both given or both absent. A pointer with length 0, or a
    // length without a pointer, is refused.
    Require(hasCurrent == (pins.ulCurrentLen != 0), CKR_PIN_LEN_RANGE);

    const Bytes currentPin =
        hasCurrent ? PreparePin(CKU_CONTEXT_SPECIFIC, pins.pCurrent, pins.ulCurrentLen, PinPurpose::OldPin) : Bytes();
    const Bytes newPin = PreparePin(CKU_CONTEXT_SPECIFIC, pins.pNew, pins.ulNewLen, PinPurpose::NewPin);
    ExecuteInTransaction([&] {
        RestoreLoginChannel();
        // Proving the current PIN has to come before the change, and hasCurrent then tells
        // ChangePin which of the two cases this is.
        if (hasCurrent)
            m_pAPDU->LoginApdu(CKU_CONTEXT_SPECIFIC, currentPin);
        m_pAPDU->ChangePin(CKU_CONTEXT_SPECIFIC, newPin, hasCurrent);
        // The former PIN would cost the next signature a try.
        pLoginState->ClearContextSpecificPin();
    });
}

// The SO chooses a PUK; for the user, the card makes one up.
void Ferrox2::SetPuk(const PukInfo& puk)
{
    Require(!puk.pCurrent && puk.ulCurrentLen == 0, CKR_ARGUMENTS_BAD);
    // For the user this length is also the size of the PUK wanted from the card, so it is checked
    // the same way for both roles.
    Require(puk.ulNewLen >= MIN_PIN_LEN && puk.ulNewLen <= MAX_PIN_LEN, CKR_PIN_LEN_RANGE);
    Require(puk.pNew, CKR_ARGUMENTS_BAD);
    const CK_USER_TYPE userType = pLoginState->GetUserType();
    Require(userType == CKU_SO || userType == CKU_USER, CKR_USER_NOT_LOGGED_IN);

    // A view of the caller's own buffer, used in both directions: the SO's PUK is read from it,
    // and the PUK the card makes for the user is written into it.
    const MutableByteView value(puk.pNew, puk.ulNewLen);
    ExecuteInTransaction([&] {
        RestoreLoginChannel();
        if (userType == CKU_SO)
            m_pAPDU->SetPuk(value);
        else
            CopyTo(value, m_pAPDU->GetPuk(value.size(), m_pAPDU->ReadTokenInfo().puk.initialized != 0));
    });
}

// The channel's vendor control may close the channel of the login in force; no PIN or PUK of a control goes without it.
void Ferrox2::RestoreLoginChannel()
{
    if (m_pChannel->IsActive())
        return;
    // Reopens the channel with the PIN of the login in force, so it has to be called while someone
    // is logged in.
    const LoginCredentials login = pLoginState->GetCredentials();
    m_pChannel->OpenForLogin(login.userType, login.pin);
}

void Ferrox2::SetPinPolicy(Apdu::PinPolicyType type, const PinPolicy& policy)
{
    // Packed ahead of the transaction, so a value out of range is refused without touching the
    // card.
    const uint8_t packed = PackPolicy(policy);
    ExecuteInTransaction([&] { m_pAPDU->SetPinPolicy(type, packed); });
}

ExtendedInfo Ferrox2::ReadExtendedInfo()
{
    using enum Apdu::TokenProperty;
    // Insists on the exact size, which the fixed-size copies and the front() call below depend on.
    const auto read = [&](Apdu::TokenProperty property, size_t size) {
        Bytes value = m_pAPDU->ReadProperty(property);
        Require(value.size() == size, CKR_GENERAL_ERROR);
        return value;
    };

    // The caller receives the padding too.
    ExtendedInfo info;
    std::memset(&info, 0, sizeof info);

    TokenInfo card;
    // All card reads are grouped here; a failure in any of them raises before a partly filled
    // record can be returned.
    ExecuteInTransaction([&] {
        card = TokenInfo::Parse(read(Info, TokenInfo::kSize));
        CopyTo(info.personalization, read(Personalization, sizeof info.personalization));
        CopyTo(info.checkSum, read(CheckSum, sizeof info.checkSum));
        const Bytes unlockCount = read(UnlockCount, 2);
        // The count has its high byte first: bytes 01 02 give 258.
        info.unlockCount = ByteReader(unlockCount, CKR_GENERAL_ERROR).ReadBigEndian16();
        info.pukEnabled = read(PukEnabled, 1).front() == 1;
    });

    CopyTo(info.version, card.version);
    // Only the value 1 counts as initialised, as in UserPinFlags; any other byte reads as false.
    info.userPinInitialized = card.userPin.initialized == 1;
    info.userPinMaxTries = card.userPin.maxTries;
    info.userPinFailedTries = card.userPin.failedTries;
    info.userSignPinInitialized = card.userSignPin.initialized == 1;
    info.userSignPinMaxTries = card.userSignPin.maxTries;
    info.userSignPinFailedTries = card.userSignPin.failedTries;
    info.pukInitialized = card.puk.initialized == 1;
    info.pukMaxTries = card.puk.maxTries;
    info.pukFailedTries = card.puk.failedTries;
    info.flag10 = card.flag10 == 1;
    UnpackPolicy(card.userPinPolicy, info.userPinPolicy);
    UnpackPolicy(card.userSignPinPolicy, info.userSignPinPolicy);
    info.channelState = card.channelState;
    return info;
}

Bytes Ferrox2::ReadChecksum()
{
    // The serial number is read from the card first because the checksum request takes it as
    // input.
    Bytes checkSum = ExecuteInTransaction([&] { return m_pAPDU->GetChecksum(m_pAPDU->ReadTokenInfo().serialNumber); });
    // Control copies exactly this many bytes into the caller's buffer, so a different size must
    // not get through.
    Require(checkSum.size() == Apdu::CHECK_SUM_SIZE, CKR_GENERAL_ERROR);
    return checkSum;
}

// Three outcomes: enable equal to CK_FALSE closes the channel, no key handle makes the channel a
// requirement for logins, and a key handle opens it at once. It holds a bare ScopedTransaction, so
// the applet is selected by hand where that is needed.
void Ferrox2::SetProtectedChannel(const void* pData, const CK_ULONG* pulDataLen)
{
    auto settings = GetInputData<ChannelSettings>(pData, pulDataLen);
    // This local copy contains the host's private key, so it is wiped on each way out, including
    // the early returns and errors.
    const ScopeExit wipe([&] { WipeMemory(&settings, sizeof settings); });

    const ScopedTransaction transaction(scComm);
    if (settings.enable == CK_FALSE) {
        // An active channel can be closed whatever has become of it.
        if (!m_pChannel->IsActive())
            SelectApplet();
        return m_pChannel->CloseChannel();
    }

    // Set before either branch, because opening the channel below reads the mode back and so does
    // Format.
    m_pChannel->SetConfirmationMode(settings.confirmationMode == CK_TRUE);
    if (settings.hKey == CK_INVALID_HANDLE)
        return m_pChannel->RequireAtLogin();
    const ObjectPtr publicKey = GetObjectByHandle(settings.hKey);
    // Selected before the channel is opened, so that the exchange goes to this applet.
    SelectApplet();
    m_pChannel->OpenChannel(publicKey, settings.hostPrivateKey, m_pChannel->ConfirmationMode());
}

void Ferrox2::CheckProtectedChannel(void* pData, const CK_ULONG* pulDataLen)
{
    // The result has no size query: its room is checked like an input.
    GetInputData<CK_BBOOL>(pData, pulDataLen);
    // The probe runs before WriteRecord is entered, so if it raises the caller's result is left
    // unchanged.
    WriteRecord<CK_BBOOL>(pData, ExecuteInTransaction([&] { return m_pAPDU->ProbeProtectedChannel(); }));
}

void Ferrox2::CreateSmKeyPair(const void* pData, const CK_ULONG* pulDataLen)
{
    RequireUser(CKU_SO);
    const auto mechanism = GetInputData<CK_MECHANISM>(pData, pulDataLen);
    Require(mechanism.mechanism == CKM_GOSTR3410, CKR_ARGUMENTS_BAD);
    // The curve parameter is optional, but if given it has to be one from kCurves.
    Require(!mechanism.pParameter || OID::IsInList(kCurves, ParameterBytes(mechanism)), CKR_ARGUMENTS_BAD);

    ExecuteInTransaction([&] {
        // Asked inside the transaction, next to the command it guards.
        RefuseIfSecureMessaging("%s: VK_CTRL_FX2_CREATE_SM_KEY_PAIR disabled if secure messaging enabled\n");
        m_pAPDU->CreateSmKeyPair();
    });
}

} // namespace vk::FX2
