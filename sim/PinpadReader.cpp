#include "sim/PinpadReader.h"

#include "sim/Crypto.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint8_t kReaderClass = 0xF1;
constexpr uint8_t kEscape = 0x95;
constexpr uint16_t kVerifyPin = 0xF7C1;
constexpr uint16_t kModifyPin = 0xF7C2;
constexpr uint16_t kDisplayChannel = 0xF7E2;
constexpr uint16_t kManage = 0xF7E3;

constexpr uint8_t kPersonalize = 4;
constexpr uint8_t kEnrol = 5;

constexpr uint8_t kConfirmNewPin = 0x01;
constexpr uint8_t kAskCurrentPin = 0x02;
constexpr size_t kPrologueSize = 3;

enum Chain : uint8_t
{
    kOnly = 0,
    kFirst = 1,
    kLast = 2,
    kMiddle = 3,
    kMore = 0x10
};

enum DisplayRequest : uint8_t
{
    kStart = 1,
    kShow = 2,
    kStop = 3,
    kAppletSerial = 4
};

constexpr uint16_t kTimedOut = 0x6400;
constexpr uint16_t kCancelled = 0x6401;
constexpr uint16_t kPinsDiffer = 0x6402;
constexpr uint16_t kWrongPinLength = 0x6403;
constexpr uint16_t kNoSession = 0x6923;
constexpr uint16_t kBadParameter = 0x6B80;

// The end of a PIN block: the card command as far as the host knows it, and where the PINs go.
class PinCommand
{
public:
    PinCommand(uint8_t blockFormat, Cursor& block) : m_HasLengths(blockFormat >> 4 != 0)
    {
        block.Take(kPrologueSize);
        m_Command = Command::Parse(block.TakeRest());
        Require(m_Command.wellFormed, kBadParameter);
    }

    // The lengths, where the format has them, come before all the PINs.
    Bytes Around(const std::vector<Bytes>& pins) const
    {
        Bytes data = m_Command.data;
        if (m_HasLengths)
            for (const Bytes& pin : pins)
                data.push_back(static_cast<uint8_t>(pin.size()));
        for (const Bytes& pin : pins)
            Append(data, pin);
        return Join(ByteView(m_Command.raw).first(4), BigEndian(data.size(), 1), data);
    }

private:
    bool m_HasLengths;
    Command m_Command;
};

Bytes Counted(ByteView bytes)
{
    return Join(LittleEndian(bytes.size(), 2), bytes);
}

} // namespace

void PinpadReader::Type(std::string_view pin)
{
    const std::scoped_lock lock(m_Mutex);
    m_Entries.push_back({FromText(pin), sw::kOk});
}

void PinpadReader::PressCancel()
{
    const std::scoped_lock lock(m_Mutex);
    m_Entries.push_back({{}, kCancelled});
}

void PinpadReader::LetTimeOut()
{
    const std::scoped_lock lock(m_Mutex);
    m_Entries.push_back({{}, kTimedOut});
}

std::vector<PinpadReader::Screen> PinpadReader::Screens() const
{
    const std::scoped_lock lock(m_Mutex);
    return m_Screens;
}

std::vector<Bytes> PinpadReader::Commands() const
{
    const std::scoped_lock lock(m_Mutex);
    return m_Commands;
}

bool PinpadReader::IsPersonalized() const
{
    const std::scoped_lock lock(m_Mutex);
    return m_Personalized;
}

void PinpadReader::SetHook(Hook hook)
{
    const std::scoped_lock lock(m_Mutex);
    m_Hook = hook ? std::make_shared<Hook>(std::move(hook)) : nullptr;
}

Bytes PinpadReader::Transmit(Card& card, ByteView command)
{
    if (command.empty() || command.front() != kReaderClass)
        return Reader::Transmit(card, command);

    const std::scoped_lock lock(m_Mutex);
    m_Commands.push_back(Copy(command));
    const Execute execute = [&](ByteView bytes) { return Process(card, Command::Parse(bytes)).Encode(); };
    const std::shared_ptr<Hook> hook = m_Hook;
    return hook ? (*hook)(command, execute) : execute(command);
}

Answer PinpadReader::Process(Card& card, const Command& command)
{
    Require(command.ins == kEscape, sw::kUnknownInstruction);
    Require(command.wellFormed && !command.extended, sw::kWrongLength);
    switch (command.P1P2()) {
    case kVerifyPin:
        return Answer::Parse(card.Transmit(VerifyPin(command.data), Origin::Reader));
    case kModifyPin:
        return Answer::Parse(card.Transmit(ModifyPin(command.data), Origin::Reader));
    case kDisplayChannel:
        return DisplayChannel(command.data);
    case kManage:
        return Manage(command);
    default:
        return kBadParameter;
    }
}

Answer PinpadReader::Manage(const Command& command)
{
    if (command.data.empty())
        return properties;
    if (command.data == Bytes{kEnrol})
        return enrolment;
    Require(command.data == Bytes{kPersonalize}, kBadParameter);
    m_Personalized = true;
    return {};
}

Bytes PinpadReader::Prompt(size_t shortest, size_t longest)
{
    Require(!m_Entries.empty(), kTimedOut);
    Entry entry = std::move(m_Entries.front());
    m_Entries.pop_front();
    Require(entry.status == sw::kOk, entry.status);
    Require(entry.pin.size() >= shortest && entry.pin.size() <= longest, kWrongPinLength);
    return std::move(entry.pin);
}

Bytes PinpadReader::VerifyPin(ByteView block)
{
    Cursor fields(block);
    fields.Take(2); // time-out, digit format
    const uint8_t blockFormat = fields.U8();
    fields.Take(1); // place of the length
    const size_t longest = fields.U8();
    const size_t shortest = fields.U8();
    fields.Take(5); // end of entry, number of prompts, language, prompt
    const PinCommand command(blockFormat, fields);
    return command.Around({Prompt(shortest, longest)});
}

Bytes PinpadReader::ModifyPin(ByteView block)
{
    Cursor fields(block);
    fields.Take(2); // time-out, digit format
    const uint8_t blockFormat = fields.U8();
    fields.Take(3); // places of the length and of the two PINs
    const size_t longest = fields.U8();
    const size_t shortest = fields.U8();
    const uint8_t steps = fields.U8();
    fields.Take(1); // end of entry
    const size_t prompts = fields.U8();
    fields.Take(2 + prompts); // language, prompts
    const PinCommand command(blockFormat, fields);

    std::vector<Bytes> pins;
    if (steps & kAskCurrentPin)
        pins.push_back(Prompt(shortest, longest));
    pins.push_back(Prompt(shortest, longest));
    if (steps & kConfirmNewPin)
        Require(Prompt(shortest, longest) == pins.back(), kPinsDiffer);
    return command.Around(pins);
}

Answer PinpadReader::DisplayChannel(ByteView data)
{
    Cursor piece(data);
    const uint8_t chain = piece.U8();
    if (chain == kMore) {
        Require(!m_Unsent.empty(), kBadParameter);
        return NextPiece(false);
    }
    if (chain == kOnly || chain == kFirst)
        m_Request.clear();
    else
        Require((chain == kMiddle || chain == kLast) && !m_Request.empty(), kBadParameter);
    Append(m_Request, piece.TakeRest());
    if (chain == kFirst || chain == kMiddle)
        return {};
    m_Unsent = ServeDisplay(std::exchange(m_Request, {}));
    return NextPiece(true);
}

Answer PinpadReader::NextPiece(bool first)
{
    Cursor unsent(m_Unsent);
    const Bytes piece = unsent.Take(std::min(answerPiece, unsent.Left()));
    m_Unsent = unsent.TakeRest();
    const Chain whenDone = first ? kOnly : kLast;
    const Chain whenNot = first ? kFirst : kMiddle;
    return Join(Bytes{m_Unsent.empty() ? whenDone : whenNot}, piece);
}

Bytes PinpadReader::ServeDisplay(ByteView request)
{
    constexpr size_t kShortestResult = 64;
    constexpr size_t kBeforeSerial = 16;
    const auto status = [](uint16_t word) { return BigEndian(word, 2); };

    Cursor fields(request);
    switch (fields.U8()) {
    case kStart:
        m_InSession = true;
        return status(sw::kOk);
    case kShow: {
        const uint8_t mode = fields.U8();
        const uint16_t language = fields.U16Le();
        const Bytes text = FromBase64(fields.Take(fields.U16Le()));
        fields.ExpectEnd();
        if (!m_InSession)
            return status(kNoSession);
        m_Screens.push_back({mode, language, std::string(text.begin(), text.end())});
        return status(displayStatus);
    }
    case kStop: {
        const Bytes padding(kShortestResult - std::min(kShortestResult, sessionResult.size()));
        return Join(Counted(sessionResult), padding, status(std::exchange(m_InSession, false) ? sw::kOk : kNoSession));
    }
    case kAppletSerial:
        return Join(Counted(Join(Bytes(kBeforeSerial), appletSerial)), status(sw::kOk));
    default:
        return status(kBadParameter);
    }
}

} // namespace sim
