#include "sim/Ferrox/TrustedInputReader.h"

namespace sim {
namespace {

constexpr uint8_t kReaderClass = 0xF0;
constexpr uint8_t kDigest = 0x01;
constexpr uint16_t kStart = 0x0101;
constexpr uint16_t kUpdate = 0x0102;
constexpr uint16_t kFinish = 0x0103;

} // namespace

std::vector<Bytes> TrustedInputReader::Messages() const
{
    const std::scoped_lock lock(m_Mutex);
    return m_Messages;
}

std::vector<Bytes> TrustedInputReader::Commands() const
{
    const std::scoped_lock lock(m_Mutex);
    return m_Commands;
}

void TrustedInputReader::SetHook(Hook hook)
{
    const std::scoped_lock lock(m_Mutex);
    m_Hook = hook ? std::make_shared<Hook>(std::move(hook)) : nullptr;
}

Bytes TrustedInputReader::Transmit(Card& card, ByteView command)
{
    if (command.empty() || command.front() != kReaderClass)
        return m_Behind->Transmit(card, command);

    const std::scoped_lock lock(m_Mutex);
    m_Commands.push_back(Copy(command));
    const Execute execute = [&](ByteView bytes) { return Process(Command::Parse(bytes)).Encode(); };
    const std::shared_ptr<Hook> hook = m_Hook;
    return hook ? (*hook)(command, execute) : execute(command);
}

Answer TrustedInputReader::Process(const Command& command)
{
    Require(command.ins == kDigest, sw::kUnknownInstruction);
    Require(command.wellFormed && !command.extended, sw::kWrongLength);
    Cursor data(command.data);
    switch (command.P1P2()) {
    case kStart:
        data.ExpectEnd();
        return Bytes{m_Digests.Start()};
    case kUpdate:
        m_Digests.Update(data);
        return {};
    case kFinish:
        m_Messages.push_back(m_Digests.Finish(data));
        return {};
    default:
        return sw::kWrongParameters;
    }
}

} // namespace sim
