#include "sim/Card.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint8_t kSelect = 0xA4;
constexpr uint8_t kByName = 0x04;
constexpr uint8_t kGetResponse = 0xC0;
constexpr size_t kShortestName = 5;
constexpr size_t kLongestShortAnswer = 256;

Bytes UsualAtr(Protocol protocol)
{
    return FromHex(protocol == Protocol::T0 ? "3B 06 56 4B 53 49 4D 30" : "3B 86 01 56 4B 53 49 4D 31 FC");
}

uint16_t WithCount(uint16_t status, size_t count)
{
    return static_cast<uint16_t>(count < kLongestShortAnswer ? status + count : status);
}

} // namespace

Hook fault::Status(uint16_t status)
{
    return Garbage(BigEndian(status, 2));
}

Hook fault::Garbage(Bytes answer)
{
    return [answer = std::move(answer)](ByteView, const Execute&) { return answer; };
}

Hook fault::TransmitFailure()
{
    return [](ByteView, const Execute&) -> Bytes { throw LinkFailure{}; };
}

Hook fault::VanishBefore()
{
    return [](ByteView, const Execute&) -> Bytes { throw LinkFailure{.cardRemoved = true}; };
}

Hook fault::VanishAfter()
{
    return [](ByteView command, const Execute& execute) -> Bytes {
        execute(command);
        throw LinkFailure{.cardRemoved = true};
    };
}

Card::Card(Protocol protocol, Bytes atr)
    : m_Protocol(protocol), m_Atr(atr.empty() ? UsualAtr(protocol) : std::move(atr))
{
}

void Card::Install(std::shared_ptr<Applet> applet)
{
    const auto lock = Lock();
    m_Applets.push_back(std::move(applet));
}

Bytes Card::Snapshot() const
{
    const auto lock = Lock();
    Bytes contents;
    for (const auto& applet : m_Applets)
        Append(contents, applet->Snapshot());
    return contents;
}

Bytes Card::Transmit(ByteView command, Origin origin)
{
    const Execute execute = [&](ByteView bytes) {
        const auto lock = Lock();
        try {
            Command parsed = Command::Parse(bytes);
            parsed.protocol = m_Protocol;
            parsed.origin = origin;
            return Run(parsed).Encode();
        } catch (const Refusal& refusal) {
            return Answer(refusal.status).Encode();
        }
    };
    // The hook runs unlocked, so that it may block or pull the card.
    const Hook hook = HookFor(command);
    return hook ? hook(command, execute) : execute(command);
}

void Card::Reset()
{
    const auto lock = Lock();
    Deselect();
    m_Waiting.reset();
    for (const auto& applet : m_Applets)
        applet->Reset();
}

std::vector<Bytes> Card::Commands() const
{
    const auto lock = Lock();
    return m_Commands;
}

size_t Card::CountCommands(ByteView prefix) const
{
    const auto lock = Lock();
    return static_cast<size_t>(
        std::ranges::count_if(m_Commands, [&](const Bytes& command) { return StartsWith(command, prefix); }));
}

void Card::ClearCommands()
{
    const auto lock = Lock();
    m_Commands.clear();
}

void Card::FailAt(size_t n, Hook hook, ByteView prefix)
{
    const auto lock = Lock();
    m_Faults.push_back({n, Copy(prefix), std::move(hook)});
}

void Card::SetHook(Hook hook)
{
    const auto lock = Lock();
    m_Hook = nullptr;
    // Shared, so that a hook with state of its own keeps it from one command to the next.
    if (hook)
        m_Hook = [shared = std::make_shared<Hook>(std::move(hook))](ByteView command, const Execute& execute) {
            return (*shared)(command, execute);
        };
}

void Card::ClearFaults()
{
    const auto lock = Lock();
    m_Faults.clear();
    m_Hook = nullptr;
}

Hook Card::HookFor(ByteView command)
{
    const auto lock = Lock();
    m_Commands.push_back(Copy(command));
    Hook hook = m_Hook;
    for (PlannedFault& planned : m_Faults)
        if (StartsWith(command, planned.prefix) && --planned.countdown == 0)
            hook = planned.hook;
    std::erase_if(m_Faults, [](const PlannedFault& planned) { return planned.countdown == 0; });
    return hook;
}

Answer Card::Run(const Command& command)
{
    std::optional<Answer> waiting = std::exchange(m_Waiting, std::nullopt);
    const Bytes resend = std::exchange(m_ExpectedResend, {});
    const bool fetches = resend.empty() ? command.cla == 0 && command.ins == kGetResponse : command.raw == resend;
    if (waiting && fetches)
        return HandOut(std::move(*waiting), command.le.value_or(kLongestShortAnswer));
    Require(!command.extended || m_Protocol == Protocol::T1, sw::kWrongLength);
    return Deliver(command, Dispatch(command));
}

Answer Card::Dispatch(const Command& command)
{
    Require(command.wellFormed || (m_Selected && m_Selected->TakesMalformedCommands()), sw::kWrongLength);
    if (command.cla == 0 && command.ins == kSelect && command.p1 == kByName) {
        Applet* applet = FindApplet(command.data);
        return applet ? Select(*applet, command) : Answer(sw::kFileNotFound);
    }
    Require(m_Selected != nullptr, sw::kUnknownInstruction);
    return m_Selected->Process(command);
}

Answer Card::Select(Applet& applet, const Command& command)
{
    Deselect();
    Answer answer = applet.Select(command);
    if (answer.status == sw::kOk || (answer.status & 0xFF00) == sw::kMoreData)
        m_Selected = &applet;
    return answer;
}

Applet* Card::FindApplet(ByteView name) const
{
    Applet* partial = nullptr;
    for (const auto& applet : m_Applets) {
        for (const Bytes& aid : applet->Aids()) {
            if (Equal(aid, name))
                return applet.get();
            if (!partial && name.size() >= kShortestName && StartsWith(aid, name))
                partial = applet.get();
        }
    }
    return partial;
}

void Card::Deselect()
{
    if (Applet* applet = std::exchange(m_Selected, nullptr))
        applet->Deselect();
}

Answer Card::Deliver(const Command& command, Answer answer)
{
    if (answer.data.empty() || answer.delivery == Delivery::AsIs)
        return answer;
    if (m_Protocol == Protocol::T1)
        return answer.delivery == Delivery::Chained ? HandOut(std::move(answer), kLongestShortAnswer) : answer;

    // T=0 carries data in one direction per exchange, and exactly as many bytes as the header names.
    if (!command.data.empty())
        return HandOut(std::move(answer), 0);
    const size_t available = std::min(answer.data.size(), kLongestShortAnswer);
    if (command.le == available)
        return HandOut(std::move(answer), available);
    m_Waiting = std::move(answer);
    m_ExpectedResend = {command.cla, command.ins, command.p1, command.p2, static_cast<uint8_t>(available)};
    return WithCount(sw::kWrongLe, available);
}

Answer Card::HandOut(Answer answer, size_t count)
{
    if (count >= answer.data.size())
        return answer;
    Cursor data(answer.data);
    Bytes piece = data.Take(count);
    const uint16_t status = WithCount(sw::kMoreData, data.Left());
    m_Waiting = Answer(data.TakeRest(), answer.status);
    return {std::move(piece), status};
}

} // namespace sim
