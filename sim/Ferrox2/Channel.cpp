#include "sim/Ferrox2/Channel.h"

namespace sim::fx2 {
namespace {

constexpr size_t kHalfBlock = gost::kBlockSize / 2;

Bytes Hash(ByteView data)
{
    return Digest(gost::kDigest94, data);
}

Bytes NoIv()
{
    return Bytes(gost::kBlockSize);
}

} // namespace

Bytes AgreeOnPin(ByteView cardSecret, ByteView hostPoint, ByteView pin)
{
    const Bytes shared = gost::Multiply(kCurve, hostPoint, cardSecret);
    return Hash(gost::ReverseHalves(gost::Multiply(kCurve, shared, Hash(Hash(pin)))));
}

Channel::Channel(Bytes key, Bytes counter) : m_Key(std::move(key)), m_MacKey(Hash(m_Key)), m_Counter(std::move(counter))
{
}

bool Channel::IsWrapped(const Command& command)
{
    return command.p1 % 2 != 0;
}

Bytes Channel::Challenge() const
{
    return gost::EncryptCfb(kSBox, m_Key, NoIv(), m_Counter);
}

std::optional<Bytes> Channel::Confirm(ByteView hostProof) const
{
    Require(hostProof.size() == 2 * gost::kBlockSize, sw::kWrongLength);
    const Bytes interleaved = gost::DecryptCfb(kSBox, m_Key, NoIv(), hostProof);
    Bytes ours;
    Bytes theirs;
    for (Cursor halves(interleaved); !halves.AtEnd();) {
        Append(ours, halves.Take(kHalfBlock));
        Append(theirs, halves.Take(kHalfBlock));
    }
    if (ours != m_Counter)
        return std::nullopt;
    return gost::EncryptCfb(kSBox, m_Key, NoIv(), theirs);
}

std::optional<Command> Channel::Unwrap(const Command& command)
{
    Step();
    if (command.data.size() < gost::kMacSize)
        return std::nullopt;
    Cursor data(command.data);
    const Bytes mac = data.Take(gost::kMacSize);
    const Bytes body = gost::DecryptCfb(kSBox, m_Key, m_Counter, data.TakeRest());
    const Bytes header = {command.cla, command.ins, static_cast<uint8_t>(command.p1 - 1), command.p2};
    Bytes plain = Join(header, body);
    // The Le of a command without data is covered by the MAC, but does not travel.
    if (body.empty() && Mac(plain) != mac)
        plain.push_back(0);
    if (Mac(plain) != mac || (!body.empty() && body.front() != body.size() - 1))
        return std::nullopt;
    return Command::Parse(plain);
}

Answer Channel::Wrap(const Answer& answer, bool bare)
{
    Step();
    if (bare)
        return answer.status;
    return {Join(gost::EncryptCfb(kSBox, m_Key, m_Counter, answer.data), Mac(answer.Encode())), answer.status};
}

void Channel::Step()
{
    if (++m_Counter.at(7) == 0)
        ++m_Counter.at(6);
}

Bytes Channel::Mac(ByteView message) const
{
    return gost::Mac(kSBox, m_MacKey, Join(m_Counter, message));
}

} // namespace sim::fx2
