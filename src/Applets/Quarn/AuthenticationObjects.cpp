/*
 * Describes the objects that guard a token in TLV form and sends them to the card as key files: SO
 * and user secrets, the internal PIN, the fingerprint, and logical combinations of these. The
 * creating functions all end in one helper that assembles size, header, access rights and value.
 * The profile decides whether the SO gets a key or a PIN, and the user PIN type decides which
 * combinations exist. Combinations refer to their members by file identifier. Enrolling and
 * delisting create no file; they change the reference data of the biometric object, which must
 * already be selected.
 */
#include "Applets/Quarn/AuthenticationObjects.h"

#include "Tools/Error.h"

namespace vk::AuthenticationObjects {

namespace {

constexpr size_t kMinPinSize = 4;
// Also the file size declared for every PIN, whatever its present length, so a PIN of 4 bytes
// leaves room for one of 16.
constexpr size_t kMaxPinSize = 16;
constexpr size_t kDesKeySize = 8;

constexpr uint8_t kTagValue = 0x81;
constexpr uint8_t kTagKey = 0x82;
constexpr uint8_t kTagCombination = 0xE3;
constexpr uint8_t kTagMember = 0x89;
constexpr uint8_t kTagAnd = 0x87;
constexpr uint8_t kTagOr = 0x88;
constexpr uint8_t kTagFingers = 0xEA;
// The meaning of a tag depends on the template around it: 0x81 is the value of a key file but the
// public data inside a finger, and 0x82 is likewise used twice.
constexpr uint8_t kTagPublicData = 0x81;
constexpr uint8_t kTagReferenceData = 0x82;
constexpr uint8_t kTagFingerIndex = 0x83;
constexpr uint8_t kTagMatcherName = 0x84;

// Class, usage, algorithm and options.
constexpr ByteView kKindPin = "00 01 00 00"_hex;
constexpr ByteView kKindProtectedPin = "C0 01 00 00"_hex;
constexpr ByteView kKindDesKey = "01 01 10 00"_hex;
constexpr ByteView kKindBiometric = "80 01 01 00"_hex;
constexpr ByteView kKindComposite = "00 01 0F 00"_hex;

constexpr uint16_t kAlways = kAccessAlways;
constexpr uint16_t kNever = kAccessNever;
constexpr ObjectAccess kSoAccess{kNever, kSo, kSo, kNever, kNever, kNever, kAlways};
constexpr ObjectAccess kUserPinAccess{kNever, kSoOrUser, kSo, kNever, kNever, kSo, kAlways};
constexpr ObjectAccess kBiometricAccess{kNever, kSo, kSo, kNever, kAlways, kSo, kAlways};
constexpr ObjectAccess kFixedAccess{kNever, kNever, kSo, kAlways, kAlways, kAlways, kAlways};

// The declared size is separate from the length of the value: PINs declare the maximum, the
// biometric object declares 0, and keys and combinations declare their real length. The tag tells
// the card what sort of value follows.
void Create(QuarnAPDU& apdu, uint16_t fileId, size_t size, const ObjectHeader& header, const ObjectAccess& access,
            uint8_t valueTag, ByteView value)
{
    TlvObject fcp = MakeFcp(fileId);
    AppendTlv(fcp, kTagFileSize, BigEndian16(size));
    AppendTlv(fcp, kTagObjectHeader, header.ToBytes());
    AppendTlv(fcp, kTagObjectAccess, access.ToKeyFileBytes());
    AppendTlv(fcp, valueTag, value);
    apdu.CreateFile(QuarnAPDU::FileType::Key, fcp);
}

void CreatePin(QuarnAPDU& apdu, uint16_t fileId, const ObjectHeader& header, const ObjectAccess& access, ByteView pin)
{
    Assert(!pin.empty(), "pinValue.empty() == false");
    Create(apdu, fileId, kMaxPinSize, header, access, kTagValue, pin);
}

// In postfix notation: the members, then one operator fewer than there are of them.
void CreateComposite(QuarnAPDU& apdu, uint16_t fileId, uint8_t operation, const std::vector<uint16_t>& members)
{
    TlvObject combination{kTagCombination};
    for (const uint16_t member : members)
        AppendTlvWord(combination, kTagMember, member);
    // Starting at 1 gives one operator fewer than members. SO, user PIN and finger joined by OR
    // become 0x10, 0x20, 0x23, OR, OR; a single member gets no operator.
    for (size_t i = 1; i < members.size(); ++i)
        AppendTlv(combination, operation, {});

    const Bytes value = SerializeTlvObject(combination);
    Create(apdu, fileId, value.size(), ObjectHeader(kKindComposite, 0, 0), kFixedAccess, kTagValue, value);
}

TlvObject MakeFinger(uint8_t index, ByteView publicData, ByteView referenceData, ByteView matcherName)
{
    // EnrollFinger sends this template whole, while CreateBiometric takes only its content and
    // puts that under kTagFingers.
    TlvObject finger{kTagFcp};
    AppendTlv(finger, kTagPublicData, publicData);
    AppendTlv(finger, kTagReferenceData, referenceData);
    AppendTlvByte(finger, kTagFingerIndex, index);
    AppendTlv(finger, kTagMatcherName, matcherName);
    return finger;
}

} // namespace

void CheckPinLength(ByteView pin)
{
    Require(pin.size() >= kMinPinSize && pin.size() <= kMaxPinSize, CKR_PIN_LEN_RANGE);
}

void CheckSoSecret(const PersonalizationData& profile, ByteView secret)
{
    CheckPinLength(secret);
    // Both checks apply, so a challenge-response secret must be exactly 8 bytes, while a PIN may
    // have 4 to 16. Any value of AdminIsChalResp other than 1 means a PIN.
    Require(profile.AdminIsChalResp != 1 || secret.size() == kDesKeySize, CKR_PIN_LEN_RANGE);
}

void CreateSo(QuarnAPDU& apdu, const PersonalizationData& profile, ByteView secret)
{
    // Checked before anything is sent, so a secret of the wrong length leaves no file behind.
    CheckSoSecret(profile, secret);
    if (profile.AdminIsChalResp == 1) {
        const ObjectHeader header(kKindDesKey, profile.AdminMaxAttempts, 0);
        Create(apdu, kSo, secret.size(), header, kSoAccess, kTagKey, secret);
    } else {
        const PinPolicyRecord policy = PersonalizationProfile::BuildPinPolicy(profile, true);
        CreatePin(apdu, kSo, ObjectHeader(kKindProtectedPin, profile.AdminMaxAttempts, 0, policy), kSoAccess, secret);
    }
}

void CreateUserPin(QuarnAPDU& apdu, const PersonalizationData& profile, ByteView pin)
{
    // The flag picks the user's rules from the profile; CreateSo passes true for its own. Only an
    // empty PIN is caught on this path, so the length must have been checked with CheckPinLength
    // beforehand.
    const PinPolicyRecord policy = PersonalizationProfile::BuildPinPolicy(profile, false);
    const ObjectHeader header(kKindProtectedPin, profile.UserMaxAttempts, profile.Reserved4, policy);
    CreatePin(apdu, kUserPin, header, kUserPinAccess, pin);
}

void CreateInternalPin(QuarnAPDU& apdu, ByteView pin)
{
    constexpr uint8_t kTries = 3;
    // Tries and policy are constants here, not taken from the profile, so personalization settings
    // do not affect this PIN.
    constexpr PinPolicyRecord kAnyPin{kMinPinSize, kMaxPinSize, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    CreatePin(apdu, kInternalPin, ObjectHeader(kKindPin, kTries, 0, kAnyPin), kFixedAccess, pin);
}

void CreateBiometric(QuarnAPDU& apdu, const QuarnSettings::MatcherData& matcher, uint8_t remainingTries,
                     uint8_t maxTries)
{
    const TlvObject finger = MakeFinger(kPlaceholderFinger, matcher.publicData, matcher.referenceData, MatcherName());
    const ObjectHeader header(kKindBiometric, remainingTries, maxTries, uint8_t{0});
    Create(apdu, kBiometric, 0, header, kBiometricAccess, kTagFingers, finger.content);
}

void CreateUserComposite(QuarnAPDU& apdu, uint32_t userPinType)
{
    // For any other PIN type nothing is created, as a single object then stands for the user.
    if (userPinType == VK_PKI_USER_PIN_OR_FINGER)
        CreateComposite(apdu, kPinOrFinger, kTagOr, {kUserPin, kBiometric});
    else if (userPinType == VK_PKI_USER_PIN_AND_FINGER)
        CreateComposite(apdu, kPinAndFinger, kTagAnd, {kUserPin, kBiometric});
}

void CreateSharedComposites(QuarnAPDU& apdu, uint32_t userPinType)
{
    // One list grows from file to file, so the order of these steps decides what each combination
    // holds: SO and user PIN, then the finger if used, then the internal PIN. Without a finger the
    // first two have equal members, but both are created because access conditions name them by
    // different identifiers.
    std::vector<uint16_t> members{kSo, kUserPin};
    CreateComposite(apdu, kSoOrUserPin, kTagOr, members);
    if (UsesFinger(userPinType))
        members.push_back(kBiometric);
    CreateComposite(apdu, kSoOrUser, kTagOr, members);
    members.push_back(kInternalPin);
    CreateComposite(apdu, kSoUserOrInternal, kTagOr, members);
}

void EnrollFinger(QuarnAPDU& apdu, uint8_t index, ByteView publicData, ByteView referenceData, ByteView matcherName)
{
    apdu.ChangeReferenceData(SerializeTlvObject(MakeFinger(index, publicData, referenceData, matcherName)));
}

void DelistFingers(QuarnAPDU& apdu, ByteView indexes)
{
    TlvObject change{kTagFcp};
    // Each byte is the index of one finger, so several can be removed with one command.
    AppendTlv(change, kTagFingers, indexes);
    apdu.ChangeReferenceData(SerializeTlvObject(change));
}

ByteView MatcherName()
{
    // Static, because the returned view points into it after the function has ended. The view is
    // 21 bytes long: 20 characters and the terminator.
    static constexpr uint8_t kName[] = "Precise BioMatch 3.0";
    return kName;
}

} // namespace vk::AuthenticationObjects
