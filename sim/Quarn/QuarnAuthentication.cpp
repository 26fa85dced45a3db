#include "sim/Crypto.h"
#include "sim/Quarn/Objects.h"
#include "sim/Quarn/QuarnApplet.h"

namespace sim {

using namespace quarn;

namespace {

constexpr size_t kChallengeSize = 8;
constexpr size_t kLongestRandom = 128;
constexpr size_t kTicketHeaderSize = 4;
constexpr uint8_t kNeverInTheClear = 0x40; // in the first byte of a PIN's header
constexpr uint8_t kDesAlgorithm = 0x10;

} // namespace

bool QuarnApplet::Satisfied(uint16_t condition) const
{
    if (condition == kAlways || condition == kNever)
        return condition == kAlways;
    const auto object = files.find(ChildPath(MasterPath(), condition));
    // Until the card has an SO, the built-in PIN stands in for one.
    if (object == files.end())
        return condition == id::kSo && IsVerified(id::kBuiltinPin);
    if (object->second.Kind() == ObjectKind::Composite)
        return CombinationHolds(object->second, m_Verified);
    return IsVerified(condition);
}

void QuarnApplet::Demand(const File& file, Right right) const
{
    Require(Satisfied(file.Condition(right)), sw::kSecurityNotSatisfied);
}

File& QuarnApplet::Authenticator(ObjectKind kind)
{
    File& object = Current(FileType::Object, Right::Use);
    Require(object.Kind() == kind && CurrentDirectory() == MasterPath(), sw::kConditionsNotSatisfied);
    Require(object.triesLeft != 0, sw::kBlocked);
    return object;
}

Bytes QuarnApplet::TakeChallenge()
{
    Require(m_Challenge.size() == kChallengeSize, sw::kConditionsNotSatisfied);
    return std::exchange(m_Challenge, {});
}

Answer QuarnApplet::Judge(File& object, bool correct)
{
    const uint16_t objectId = Cursor(ByteView(m_Current).last(2)).U16();
    if (!correct) {
        m_Verified.erase(objectId);
        return static_cast<uint16_t>(sw::kTriesLeft + --object.triesLeft);
    }
    object.triesLeft = object.maxTries;
    m_Verified.insert(objectId);
    return sw::kOk;
}

Answer QuarnApplet::GetChallenge(const Command& command)
{
    const size_t size = command.le.value_or(0);
    Require(size != 0 && size <= kLongestRandom, sw::kWrongLength);
    m_Challenge = Random(size);
    return m_Challenge;
}

Answer QuarnApplet::Verify(const Command& command)
{
    File& pin = Authenticator(ObjectKind::Pin);
    Require(m_Protected || (pin.header.front() & kNeverInTheClear) == 0, sw::kConditionsNotSatisfied);
    return Judge(pin, command.data == pin.data);
}

Answer QuarnApplet::VerifyProtected(const Command& command)
{
    File& pin = Authenticator(ObjectKind::Pin);
    // The last two blocks of a CBC cryptogram whose last plain block is the challenge.
    Cursor blocks(command.data);
    const Bytes previous = blocks.Take(kChallengeSize);
    const Bytes last = blocks.Take(kChallengeSize);
    blocks.ExpectEnd();
    const Bytes digest = Digest("sha1", pin.data);
    return Judge(pin, DesDecrypt(ByteView(digest).first(16), last, previous) == TakeChallenge());
}

Answer QuarnApplet::ExternalAuthenticate(const Command& command)
{
    File& key = Authenticator(ObjectKind::SecretKey);
    Require(key.header.at(2) == kDesAlgorithm, sw::kConditionsNotSatisfied);
    Require(command.data.size() == kChallengeSize, sw::kWrongLength);
    return Judge(key, command.data == DesEncrypt(key.data, TakeChallenge()));
}

Answer QuarnApplet::PresentTicket(const Command& command)
{
    File& fingers = Authenticator(ObjectKind::Biometric);
    Require(command.data.size() == kTicketHeaderSize + kChallengeSize, sw::kWrongLength);
    return Judge(fingers, command.data == Join(ticketHeader, DesEncrypt(ticketSecret, TakeChallenge())));
}

Answer QuarnApplet::ChangeReferenceData(const Command& command)
{
    File object = Current(FileType::Object, Right::Write);
    ChangeObject(object, RequireTlv(command.data, 0x62));
    Store(m_Current, std::move(object));
    return sw::kOk;
}

Answer QuarnApplet::ResetRetryCounter(const Command& /*command*/)
{
    File& object = Current(FileType::Object, Right::Unblock);
    object.triesLeft = object.maxTries;
    return sw::kOk;
}

Answer QuarnApplet::ResetStatus(const Command& command)
{
    Cursor data(command.data);
    Require(data.U16() == 0, sw::kWrongData);
    const uint16_t objectId = data.U16();
    data.ExpectEnd();
    Require(files.contains(ChildPath(MasterPath(), objectId)), sw::kDataNotFound);
    m_Verified.erase(objectId);
    return sw::kOk;
}

} // namespace sim
