// The command set, the PINs and the token's own data.
#include "sim/Ferrox/FerroxApplet.h"

#include "sim/Ferrox/Codes.h"

#include <algorithm>

namespace sim {

using namespace fx1;

namespace {

constexpr uint8_t kAppletClass = 0x80;
constexpr uint8_t kPinInstruction = 0x10;
constexpr uint16_t kTakeRoomBack = 0x1000;
constexpr uint16_t kMakeRoom = 0x2000;

constexpr uint8_t kContextSpecific = 2;
constexpr size_t kShortestPin = 6;
constexpr size_t kLongestPin = 32;
constexpr size_t kLabelSize = 32;
constexpr size_t kLongestFrame = 16384;

constexpr std::string_view kStatusPrologue = "17 01 06 01 00 0020 0006";
constexpr uint16_t kHasRandom = 0x0001;
constexpr uint16_t kUserPinInitialized = 0x0008;
constexpr uint16_t kTokenInitialized = 0x0400;

enum Trait : unsigned
{
    kNoData = 1,
    kUserOnly = 2,
    kSoOnly = 4,
    kCarriesPin = 8
};

Role TakeRole(Cursor& data)
{
    const uint8_t type = data.U8();
    // Type 2, the context-specific login, passes and counts as the user; 3 and above get 6E 03.
    Require(type <= kContextSpecific, rv::kUserTypeInvalid);
    return type == static_cast<uint8_t>(Role::So) ? Role::So : Role::User;
}

Pin NewPin(ByteView value)
{
    Require(value.size() >= kShortestPin && value.size() <= kLongestPin, rv::kPinLenRange);
    return {.value = Copy(value)};
}

Bytes PaddedLabel(ByteView text)
{
    Require(text.size() <= kLabelSize, rv::kDataLenRange);
    return Join(text, Bytes(kLabelSize - text.size(), ' '));
}

Bytes Counted(ByteView bytes)
{
    return Join(BigEndian(bytes.size(), 2), bytes);
}

} // namespace

std::shared_ptr<Card> fx1::MakeFactoryCard(const Model& model)
{
    auto card = MakeBlankCard(model.protocol);
    auto& applet = card->Add<FerroxApplet>();
    applet.pinpadOnly = model.pinpadOnly;
    if (model.companion)
        card->Add<FerroxCompanion>(applet);
    return card;
}

std::shared_ptr<Card> fx1::MakeReadyCard(const Model& model)
{
    auto card = MakeFactoryCard(model);
    auto& applet = card->Get<FerroxApplet>();
    applet.Initialise(FromText(kSoPin), FromText(kLabel));
    applet.userPin = NewPin(FromText(kUserPin));
    return card;
}

FerroxApplet::FerroxApplet() : label(PaddedLabel({})) {}

void FerroxApplet::Initialise(ByteView newSoPin, ByteView newLabel)
{
    // Both checks come before the first change: PaddedLabel refuses a label over 32 bytes, NewPin
    // a PIN outside 6 to 32 bytes. A refusal therefore leaves the old PINs, label and objects in
    // place.
    Bytes padded = PaddedLabel(newLabel);
    soPin = NewPin(newSoPin);
    label = std::move(padded);
    userPin = {};
    objects.clear();
    nextId = 1;
    LoseLogin();
}

std::vector<Bytes> FerroxApplet::Aids() const
{
    return {FromHex(kAid)};
}

void FerroxApplet::Reset()
{
    // Ends what belongs to a session: the login, a value still arriving in pieces, the open
    // digests and the room made by the companion. PINs, their failure counts, objects and the
    // signature counter stay.
    LoseLogin();
    m_Split.reset();
    m_Digests.Clear();
    roomMade = false;
}

Answer FerroxApplet::Process(const Command& command)
{
    struct Row
    {
        uint8_t ins;
        uint16_t parameters;
        Handler handler;
        unsigned traits;
    };
    // The second column is P1 and P2 together, so 0x1010 means P1 10, P2 10. For a row without
    // kUserOnly or kSoOnly, Process makes no login check.
    static constexpr Row kCommands[] = {
        {0x10, 0x1000, &FerroxApplet::ChangePin, kCarriesPin},
        {0x10, 0x2000, &FerroxApplet::VerifyPin, kCarriesPin},
        {0x10, 0x3000, &FerroxApplet::InitPin, kCarriesPin | kSoOnly},
        {0x11, 0x1000, &FerroxApplet::ListGenerated, kNoData},
        {0x11, 0x2000, &FerroxApplet::GenerateKeyPair, kUserOnly},
        {0x11, 0x3000, &FerroxApplet::DeriveKey, kUserOnly},
        {0x12, 0x1000, &FerroxApplet::ListCreated, kNoData},
        {0x12, 0x2000, &FerroxApplet::CreateObject, kUserOnly},
        {0x12, 0x3000, &FerroxApplet::DeleteObject, kUserOnly},
        {0x13, 0x1000, &FerroxApplet::ReadAttributeTypes, 0},
        {0x13, 0x2000, &FerroxApplet::ReadAttribute, 0},
        {0x13, 0x3000, &FerroxApplet::WriteAttribute, kUserOnly},
        {0x13, 0x4000, &FerroxApplet::ReadObject, 0},
        {0x14, 0x1000, &FerroxApplet::Sign, kUserOnly},
        {0x14, 0x1010, &FerroxApplet::SignReceipt, kUserOnly},
        {0x14, 0x2000, &FerroxApplet::Verify, 0},
        {0x14, 0x2200, &FerroxApplet::VerifyWithValue, 0},
        {0x14, 0x3100, &FerroxApplet::StartDigest, kNoData},
        {0x14, 0x3200, &FerroxApplet::UpdateDigest, 0},
        {0x14, 0x3300, &FerroxApplet::FinishDigest, 0},
        {0x14, 0x4000, &FerroxApplet::GenerateRandom, 0},
        {0x15, 0x1000, &FerroxApplet::GetStatus, kNoData},
        {0x15, 0x1010, &FerroxApplet::GetCounter, kNoData},
        {0x15, 0x2000, &FerroxApplet::Logout, kNoData},
        {0x16, 0x1000, &FerroxApplet::InitToken, 0},
        {0x17, 0x1000, &FerroxApplet::ReadLabel, kNoData},
        {0x17, 0x2000, &FerroxApplet::WriteLabel, 0},
        {0x18, 0x1000, &FerroxApplet::TestSignature, 0},
        {0x18, 0x2000, &FerroxApplet::TestAgreement, 0},
        {0x18, 0x3000, &FerroxApplet::TestCipher, 0},
        {0x18, 0x4000, &FerroxApplet::TestDigest, 0},
        {0x18, 0x5000, &FerroxApplet::TestPin, 0},
    };

    Require(command.cla == kAppletClass, sw::kUnknownClass);
    // Checked apart from P1 P2 so that the status fits: 80 19 10 00 has an unknown instruction,
    // while 80 10 40 00 has a known one with wrong parameters.
    Require(std::ranges::count(kCommands, command.ins, &Row::ins) != 0, sw::kUnknownInstruction);
    const Row* row = std::ranges::find_if(kCommands, [&](const Row& candidate) {
        return candidate.ins == command.ins && candidate.parameters == command.P1P2();
    });
    Require(row != std::end(kCommands), sw::kWrongParameters);
    // Any other command in the table drops a value that is arriving in pieces. This comes before
    // the checks below, so a command that they refuse drops it as well.
    if (row->handler != &FerroxApplet::WriteAttribute)
        m_Split.reset();

    Require(!(row->traits & kNoData) || command.HasNoData(), sw::kWrongLength);
    Require(!(row->traits & kUserOnly) || m_LoggedIn == Role::User, rv::kUserNotLoggedIn);
    Require(!(row->traits & kSoOnly) || m_LoggedIn == Role::So, rv::kUserNotLoggedIn);
    Require(!(row->traits & kCarriesPin) || !pinpadOnly || command.origin == Origin::Reader,
            sw::kConditionsNotSatisfied);

    m_Protocol = command.protocol;
    Cursor data(command.data);
    Answer answer = (this->*row->handler)(data);
    if (answer.data.size() > kLongestFrame)
        answer.delivery = Delivery::Chained;
    return answer;
}

Bytes FerroxApplet::Snapshot() const
{
    // The length before each PIN, key and attribute value keeps neighbouring fields from running
    // together. The maps iterate in key order, so the bytes do not depend on the order of
    // insertion.
    Bytes contents = Join(label, Counted(soPin.value), Counted(userPin.value), Bytes{soPin.failures, userPin.failures});
    for (const auto& [id, object] : objects) {
        Append(contents, Join(BigEndian(id, 2), Bytes{static_cast<uint8_t>(object.type), object.parameterSet},
                              Counted(object.privateKey), BigEndian(object.attributes.size(), 2)));
        for (const auto& [type, value] : object.attributes)
            Append(contents, Join(BigEndian(type, 4), Counted(value)));
    }
    return contents;
}

void FerroxApplet::Present(Role role, ByteView value)
{
    Pin& pin = PinOf(role);
    Require(!pin.value.empty(), rv::kUserPinNotInitialized);
    // With maxTries at 10, the tenth wrong PIN in a row still gets 6D A0. From then on the answer
    // is 6D A4, even to the right PIN, because this check comes before the comparison.
    Require(pin.failures < maxTries, rv::kPinLocked);
    if (Equal(value, pin.value)) {
        pin.failures = 0;
        return;
    }
    // VerifyPin has dropped the login by now, so this matters to ChangePin and InitToken: the try
    // that locks a PIN also ends a session opened with it.
    if (++pin.failures == maxTries && m_LoggedIn == role)
        LoseLogin();
    Refuse(rv::kPinIncorrect);
}

Answer FerroxApplet::VerifyPin(Cursor& data)
{
    const Role role = TakeRole(data);
    const Bytes value = data.TakeCounted();
    data.ExpectEnd();
    // Stands before LoseLogin and Present, so a verification refused for lack of room costs no try
    // and keeps the current login.
    Require(faults.crampedVerification == 0 || roomMade, faults.crampedVerification);
    // The old login goes before the comparison, so after a wrong PIN nobody is logged in.
    LoseLogin();
    Present(role, value);
    m_LoggedIn = role;
    return {};
}

Answer FerroxApplet::ChangePin(Cursor& data)
{
    const Role role = TakeRole(data);
    const size_t oldSize = data.U8();
    const size_t newSize = data.U8();
    const Bytes oldValue = data.Take(oldSize);
    // The new PIN is checked before the old one is presented, so one of bad length gets 6D A2
    // without using up a try.
    const Pin changed = NewPin(data.Take(newSize));
    data.ExpectEnd();
    Present(role, oldValue);
    PinOf(role) = changed;
    return {};
}

Answer FerroxApplet::InitPin(Cursor& data)
{
    // The fresh Pin starts with no failures, so this also unlocks a user PIN that was locked.
    userPin = NewPin(data.TakeRest());
    return {};
}

Answer FerroxApplet::Logout(Cursor& /*data*/)
{
    LoseLogin();
    return {};
}

Answer FerroxApplet::InitToken(Cursor& data)
{
    const Bytes pin = data.TakeCounted();
    const Bytes text = data.TakeCounted();
    data.ExpectEnd();
    // A token without an SO PIN takes the one given here. Afterwards the same field must match the
    // present SO PIN, a mismatch counts as a failed try, and Initialise stores the matching value
    // again, so this command cannot change that PIN.
    if (!soPin.value.empty())
        Present(Role::So, pin);
    Initialise(pin, text);
    return {};
}

Answer FerroxApplet::GetStatus(Cursor& /*data*/)
{
    // With both PINs set the flags are 0001 + 0008 + 0400 = 0409 in hex; on a factory card they
    // are 0001.
    const unsigned flags = kHasRandom | (userPin.value.empty() ? 0u : kUserPinInitialized) |
                           (soPin.value.empty() ? 0u : kTokenInitialized);
    return Join(FromHex(kStatusPrologue), BigEndian(std::min<size_t>(FreeMemory(), UINT16_MAX), 2),
                Bytes{maxTries, userPin.failures, soPin.failures}, BigEndian(flags, 2), serialNumber);
}

Answer FerroxApplet::GetCounter(Cursor& /*data*/)
{
    return BigEndian(signatureCounter, 8);
}

Answer FerroxApplet::ReadLabel(Cursor& /*data*/)
{
    return Join(BigEndian(label.size(), 1), label);
}

Answer FerroxApplet::WriteLabel(Cursor& data)
{
    label = PaddedLabel(data.TakeRest());
    return {};
}

Answer FerroxCompanion::Process(const Command& command)
{
    Require(command.cla == kAppletClass, sw::kUnknownClass);
    Require(command.ins == kPinInstruction, sw::kUnknownInstruction);
    Require(command.P1P2() == kMakeRoom || command.P1P2() == kTakeRoomBack, sw::kWrongParameters);
    Require(command.HasNoData(), sw::kWrongLength);
    // The flag lives in the main applet, whose VerifyPin reads it. It holds for any number of
    // verifications, until P1 10 takes it back or the main applet is reset.
    m_Applet.roomMade = command.P1P2() == kMakeRoom;
    return {};
}

} // namespace sim
