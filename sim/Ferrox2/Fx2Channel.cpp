/*
 * Opens, uses and closes the protected channel between host and simulated card. Starting one
 * leaves a candidate in m_Handshake, and ConfirmChannel moves it to m_Channel once the host's
 * proof fits. From then on ProcessProtected unwraps a command, runs it through Execute and wraps
 * the answer. CloseChannel resets all this state, either at once or, for a close that came through
 * the channel, after its answer has been wrapped.
 */
#include "sim/Ferrox2/Fx2Applet.h"

namespace sim {

using namespace fx2;

namespace {

constexpr uint8_t kOnSoPin = 1;
constexpr uint8_t kOnUserPin = 2;
constexpr uint8_t kOnKey = 3;
constexpr uint8_t kModeClose = 0;
constexpr uint8_t kModeChannelOnly = 3;

} // namespace

// 0 means no channel key, 1 a key but no open channel, 2 an open channel, and 3 one that also bars
// commands in the clear.
uint8_t Fx2Applet::ChannelState() const
{
    if (m_Channel)
        return m_ChannelOnly ? 3 : 2;
    return channelKey ? 1 : 0;
}

Answer Fx2Applet::ProcessProtected(const Command& command)
{
    Require(m_Channel.has_value(), status::kBadProtection);
    const std::optional<Command> plain = m_Channel->Unwrap(command);
    if (!plain) {
        // A command that fails to unwrap costs the host both the channel and the login.
        CloseChannel();
        EndLogin();
        return status::kBadProtection;
    }

    Answer answer;
    try {
        answer = Execute(*plain);
    } catch (const Refusal& refusal) {
        answer = refusal.status;
    }
    if (alter)
        answer = alter(*plain, std::move(answer));
    // Without a channel there is nothing left to wrap with, so only the status goes out and any
    // data is dropped.
    if (!m_Channel)
        return answer.status;
    answer = m_Channel->Wrap(answer, answer.data.empty() && (bareSuccess || answer.status != sw::kOk));
    // Closing waits until here because Wrap above still needs the channel.
    if (m_Closing)
        CloseChannel();
    return answer;
}

bool Fx2Applet::AllowedInTheClear(const Command& command) const
{
    if (!channelRequired && !m_ChannelOnly)
        return true;
    // Hosts close the channel first and log out afterwards.
    if (!m_Channel && StartsWith(command.raw, FromHex("80 38 10")))
        return true;
    return StartsWith(command.raw, FromHex("80 4E 10")) || StartsWith(command.raw, FromHex("80 4E 20")) ||
           StartsWith(command.raw, FromHex("80 1C 70 00 02 03 00"));
}

Answer Fx2Applet::CreateChannelKey(const Command& command)
{
    RequireSo();
    Require(!m_Channel, status::kWrongState);
    Require(command.data == Bytes{1, 1}, sw::kWrongData);
    channelKey = NewKeyPair(gost::Edition::R2001);
    return {};
}

Answer Fx2Applet::StartChannel(const Command& command)
{
    Require(!m_Protected, status::kWrongState);
    // This runs before P2 is looked at, so even a refused start drops the old channel and any
    // pending handshake.
    CloseChannel();
    switch (command.p2) {
    case kOnSoPin:
        return StartChannelOnPin(PinId::So, command.data);
    case kOnUserPin:
        return StartChannelOnPin(PinId::User, command.data);
    case kOnKey:
        return StartChannelOnKey(command.data);
    default:
        return sw::kWrongParameters;
    }
}

Bytes Fx2Applet::StartChannelOnPin(PinId id, ByteView data)
{
    Cursor fields(data);
    Require(fields.Take(2) == Bytes{1, 1}, sw::kWrongData);
    const Pin& pin = UsablePin(id);
    const CardKey ephemeral = NewKeyPair(gost::Edition::R2001);
    Bytes key = AgreeOnPin(ephemeral.secret, fields.TakeRest(), pin.value);
    const Channel channel(std::move(key), random(gost::kBlockSize));
    // The PIN's id is kept so that ConfirmChannel can count the try against it.
    m_Handshake = {channel, id};
    return Join(channel.Challenge(), ephemeral.point);
}

Bytes Fx2Applet::StartChannelOnKey(ByteView data)
{
    Cursor fields(data);
    const CardKey& host = TakePublicKey(fields);
    Require(fields.TakeRest() == Bytes{1}, sw::kWrongData);
    // Pair number 0 is channelKey; KeyAt refuses if CreateChannelKey has not made one.
    const CardKey& own = KeyAt(KeyKind::Pair, 0);
    const Bytes ukm = NewUkm();
    const Bytes key = random(gost::kKeySize);
    const Bytes kek = gost::Agree(kCurve, gost::Edition::R2001, own.secret, host.point, ukm);
    const Channel channel(key, random(gost::kBlockSize));
    m_Handshake = {channel, std::nullopt};
    return Join(channel.Challenge(), gost::WrapKey(kSBox, kek, ukm, key));
}

Answer Fx2Applet::ConfirmChannel(const Command& command)
{
    // Emptying m_Handshake first gives each start a single attempt at confirmation, whatever its
    // outcome.
    const std::optional<Handshake> handshake = std::exchange(m_Handshake, std::nullopt);
    if (!handshake)
        return status::kWrongState;
    const std::optional<Bytes> proof = handshake->channel.Confirm(command.data);
    // Judge throws on a wrong PIN after counting the failure, so the refusal below is reached only
    // by a handshake on a key.
    if (handshake->pin)
        Judge(*handshake->pin, proof.has_value());
    if (!proof)
        return status::kPinWrong;
    m_Channel = handshake->channel;
    return *proof;
}

Answer Fx2Applet::SetChannelMode(const Command& command)
{
    Require(command.data.size() == 1, sw::kWrongLength);
    const uint8_t mode = command.data.front();
    Require(mode == kModeClose || mode == kModeChannelOnly, sw::kWrongData);
    if (mode == kModeChannelOnly) {
        Require(m_Protected, status::kChannelNeeded);
        m_ChannelOnly = true;
    } else if (m_Protected) {
        m_Closing = true;
    } else {
        CloseChannel();
    }
    return {};
}

void Fx2Applet::CloseChannel()
{
    m_Handshake.reset();
    m_Channel.reset();
    m_ChannelOnly = false;
    m_Closing = false;
}

} // namespace sim
