/*
 * Manages the PINs of the SO and the user, the signature PIN and the PUK, and the login that rests
 * on them. Presented values pass through UsablePin, which refuses unset or blocked PINs, and
 * Judge, which keeps the count of failures. Login records the SO or the user in m_Login, and the
 * Require methods check it for commands throughout the applet. EndLogin drops what depended on
 * that login.
 */
#include "sim/Ferrox2/Fx2Applet.h"

namespace sim {

using namespace fx2;

namespace {

constexpr uint8_t kSoInstruction = 0x3A;
constexpr size_t kShortestPin = 6;
constexpr size_t kLongestPin = 32;

struct Presented
{
    PinId id;
    Bytes value;
};

Presented ParsePin(const Command& command)
{
    Require(command.p2 == 0, sw::kWrongParameters);
    Cursor data(command.data);
    Presented pin{static_cast<PinId>(data.U8()), data.TakeCounted()};
    data.ExpectEnd();
    // The SO's value must have exactly 32 bytes, as its lower limit equals the upper one; the
    // others may have 6 to 32.
    const size_t shortest = pin.id == PinId::So ? kLongestPin : kShortestPin;
    Require(pin.value.size() >= shortest && pin.value.size() <= kLongestPin, status::kPinLength);
    return pin;
}

// The SO presents and changes its own value with an instruction of its own.
Presented ParseOwnPin(const Command& command)
{
    Presented pin = ParsePin(command);
    Require((pin.id == PinId::So) == (command.ins == kSoInstruction), status::kNoSuchPin);
    return pin;
}

// The PUK is not chosen by the host with these instructions: naming it in a change or set command
// asks the card to generate one.
bool AsksForPuk(const Command& command)
{
    return command.ins != kSoInstruction && StartsWith(command.data, Bytes{static_cast<uint8_t>(PinId::Puk)});
}

// Clearing the count also unblocks the PIN.
void Assign(Pin& pin, const Bytes& value)
{
    pin.value = value;
    pin.failedTries = 0;
}

} // namespace

Answer Fx2Applet::Login(const Command& command)
{
    const Presented pin = ParseOwnPin(command);
    Judge(pin.id, UsablePin(pin.id).value == pin.value);
    // The PUK logs nobody in; it only gives the user and signature PINs their tries back.
    if (pin.id == PinId::Puk) {
        userPin.failedTries = 0;
        signaturePin.failedTries = 0;
        ++unlockCount;
    } else if (pin.id == PinId::Signature) {
        m_SignatureVerified = true;
    } else {
        // Changing between SO and user ends the old login first, while presenting the same PIN
        // again keeps its session key and running job.
        if (m_Login && m_Login != pin.id)
            EndLogin();
        m_Login = pin.id;
    }
    return {};
}

Answer Fx2Applet::Logout(const Command& command)
{
    Cursor(command.data).ExpectEnd();
    EndLogin();
    return {};
}

Answer Fx2Applet::ChangePin(const Command& command)
{
    if (AsksForPuk(command))
        return GeneratePuk(command, true);
    const Presented presented = ParseOwnPin(command);
    Pin& pin = PinOf(presented.id);
    // RequireUser would not do here: it refuses a PIN that must be changed, and this command is
    // what lifts that demand.
    Require(IsVerified(presented.id), status::kLoginNeeded);
    Assign(pin, presented.value);
    pin.policy &= static_cast<uint8_t>(~Pin::kMustChange);
    return {};
}

Answer Fx2Applet::SetPin(const Command& command)
{
    if (AsksForPuk(command))
        return GeneratePuk(command, false);
    const Presented pin = ParsePin(command);
    if (command.ins == kSoInstruction) {
        Require(pin.id == PinId::User || pin.id == PinId::Puk, status::kNoSuchPin);
        RequireSo();
        Require(pin.id != PinId::Puk || pukEnabled, status::kPukUnavailable);
    } else {
        Require(pin.id == PinId::Signature, status::kNoSuchPin);
        // Either the user's login or the signature PIN itself permits setting a new signature PIN.
        Require(IsVerified(PinId::User) || m_SignatureVerified, status::kLoginNeeded);
    }
    Assign(PinOf(pin.id), pin.value);
    return {};
}

Answer Fx2Applet::GeneratePuk(const Command& command, bool replace)
{
    Require(command.data.size() == 2, sw::kWrongLength);
    RequireUser();
    const size_t size = command.data.back();
    Require(size >= kShortestPin && size <= kLongestPin, status::kPinLength);
    // Changing needs an existing PUK and setting needs none, so neither command can stand in for
    // the other.
    Require(pukEnabled && replace == !puk.value.empty(), status::kPukUnavailable);
    Bytes digits = random(size);
    // Turns each random byte into an ASCII digit: 137 leaves 7 and becomes '7'.
    for (uint8_t& digit : digits)
        digit = static_cast<uint8_t>('0' + digit % 10);
    Assign(puk, digits);
    return digits;
}

Answer Fx2Applet::SetPinPolicy(const Command& command)
{
    Require(command.data.size() == 2, sw::kWrongLength);
    RequireSo();
    const auto id = static_cast<PinId>(command.data.front());
    Require(id == PinId::User || id == PinId::Signature, status::kNoSuchPin);
    PinOf(id).policy = command.data.back();
    return {};
}

Pin& Fx2Applet::PinOf(PinId id)
{
    switch (id) {
    case PinId::So:
        return soPin;
    case PinId::User:
        return userPin;
    case PinId::Signature:
        return signaturePin;
    case PinId::Puk:
        return puk;
    }
    // Ids are cast from command bytes unchecked, so values outside the enumeration end up here.
    Refuse(status::kNoSuchPin);
}

Pin& Fx2Applet::UsablePin(PinId id)
{
    Pin& pin = PinOf(id);
    Require(id != PinId::Puk || pukEnabled, status::kPukUnavailable);
    Require(!pin.value.empty(), status::kPinNotSet);
    Require(pin.failedTries < pin.maxTries, status::kPinBlocked);
    return pin;
}

// The new count is stored before the refusal is thrown. With ten tries, the tenth wrong value
// still gets kPinWrong, and from then on UsablePin answers kPinBlocked.
void Fx2Applet::Judge(PinId id, bool correct)
{
    Pin& pin = UsablePin(id);
    pin.failedTries = correct ? 0 : static_cast<uint8_t>(pin.failedTries + 1);
    Require(correct, status::kPinWrong);
}

void Fx2Applet::EndLogin()
{
    m_Login.reset();
    m_SignatureVerified = false;
    m_NewFile.reset();
    sessionKey.clear();
    // A digest needs no login and holds no key, so it outlives the logout; other jobs carry a key
    // and are wiped.
    if (m_Running.job != Job::Digest)
        m_Running = {};
}

void Fx2Applet::RequireLogin() const
{
    Require(m_Login.has_value(), status::kLoginNeeded);
}

void Fx2Applet::RequireSo() const
{
    Require(IsVerified(PinId::So), status::kLoginNeeded);
}

// Until ChangePin clears the must-change bit, a logged-in user is still kept from the commands
// that call this.
void Fx2Applet::RequireUser() const
{
    Require(IsVerified(PinId::User), status::kLoginNeeded);
    Require((userPin.policy & Pin::kMustChange) == 0, status::kPinExpired);
}

} // namespace sim
