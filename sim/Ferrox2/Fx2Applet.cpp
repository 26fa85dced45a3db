#include "sim/Ferrox2/Fx2Applet.h"

#include <algorithm>

namespace sim {

using namespace fx2;

namespace {

constexpr uint8_t kClass = 0x80;
constexpr uint16_t kDirectoryAccess = 0x1B7;
constexpr size_t kLabelSize = 32;

enum Property : uint8_t
{
    kTokenInfo = 0,
    kTokenLabel = 1,
    kPersonalisation = 2,
    kChecksum = 3,
    kUnlockCount = 5,
    kPukEnabled = 6
};

Bytes Counters(const Pin& pin)
{
    return {!pin.value.empty(), pin.maxTries, pin.failedTries};
}

Bytes Counted(ByteView bytes)
{
    return Join(BigEndian(bytes.size(), 4), bytes);
}

Bytes Encode(const CardKey& key)
{
    return Join(Bytes{static_cast<uint8_t>(key.kind), static_cast<uint8_t>(key.edition), key.needsSignaturePin},
                Counted(key.secret), Counted(key.point));
}

} // namespace

std::shared_ptr<Card> fx2::MakeFactoryCard(Protocol protocol)
{
    auto card = MakeBlankCard(protocol);
    card->Add<Fx2Applet>();
    return card;
}

std::shared_ptr<Card> fx2::MakeReadyCard(Protocol protocol)
{
    auto card = MakeFactoryCard(protocol);
    auto& applet = card->Get<Fx2Applet>();
    std::ranges::copy(kLabel, applet.label.begin());
    applet.directoryAccess = kDirectoryAccess;
    applet.userPin.value = FromText(kUserPin);
    return card;
}

std::function<Bytes(size_t)> fx2::RepeatableRandom()
{
    return [block = uint64_t{0}](size_t count) mutable {
        Bytes bytes;
        while (bytes.size() < count)
            Append(bytes, Digest("sha256", BigEndian(block++, 8)));
        bytes.resize(count);
        return bytes;
    };
}

void Fx2Applet::Deselect()
{
    EndLogin();
    CloseChannel();
    certificateKey.reset();
    m_Selection = Selection::Root;
    m_Running = {};
}

Answer Fx2Applet::Process(const Command& command)
{
    m_Protected = Channel::IsWrapped(command);
    return m_Protected ? ProcessProtected(command) : Execute(command);
}

Answer Fx2Applet::Execute(const Command& command)
{
    if (intercept)
        if (std::optional<Answer> answer = intercept(command, m_Protected))
            return std::move(*answer);
    Require(m_Protected || AllowedInTheClear(command), status::kChannelNeeded);

    // Only the applet can read a protected SELECT, so the card never acts on one.
    if (m_Protected && StartsWith(command.raw, FromHex("00 A4 04")))
        return command.data == FromHex(kAid) ? sw::kOk : sw::kFileNotFound;

    struct Instruction
    {
        uint8_t ins;
        uint8_t p1;
        Answer (Fx2Applet::*run)(const Command&);
    };
    static constexpr Instruction kInstructions[] = {
        {0x0A, 0x10, &Fx2Applet::Login},
        {0x0A, 0x20, &Fx2Applet::ChangePin},
        {0x0A, 0x30, &Fx2Applet::SetPin},
        {0x1C, 0x20, &Fx2Applet::ImportPublicKey},
        {0x1C, 0x40, &Fx2Applet::CreateSecretKey},
        {0x1C, 0x50, &Fx2Applet::GenerateKeyPair},
        {0x1C, 0x60, &Fx2Applet::DeleteKey},
        {0x1C, 0x70, &Fx2Applet::ReadPublicKey},
        {0x38, 0x10, &Fx2Applet::Logout},
        {0x38, 0x20, &Fx2Applet::ReadProperty},
        {0x38, 0x30, &Fx2Applet::WriteProperty},
        {0x38, 0x40, &Fx2Applet::GetChecksum},
        {0x3A, 0x10, &Fx2Applet::Login},
        {0x3A, 0x20, &Fx2Applet::ChangePin},
        {0x3A, 0x30, &Fx2Applet::SetPin},
        {0x3C, 0x10, &Fx2Applet::EnterAdministration},
        {0x3C, 0x20, &Fx2Applet::SetPinPolicy},
        {0x3C, 0x30, &Fx2Applet::Format},
        {0x3C, 0x40, &Fx2Applet::CreateChannelKey},
        {0x3E, 0x10, &Fx2Applet::Sign},
        {0x3E, 0x20, &Fx2Applet::Verify},
        {0x3E, 0x30, &Fx2Applet::StartDigest},
        {0x3E, 0x40, &Fx2Applet::UpdateDigest},
        {0x3E, 0x50, &Fx2Applet::FinishDigest},
        {0x3E, 0x60, &Fx2Applet::StartHmac},
        {0x3E, 0x70, &Fx2Applet::UpdateHmac},
        {0x3E, 0x80, &Fx2Applet::FinishHmac},
        {0x3E, 0x90, &Fx2Applet::TransportKey},
        {0x3E, 0xA0, &Fx2Applet::StartCipher},
        {0x3E, 0xB0, &Fx2Applet::UpdateCipher},
        {0x3E, 0xC0, &Fx2Applet::FinishCipher},
        {0x3E, 0xD0, &Fx2Applet::GetRandom},
        {0x4C, 0x10, &Fx2Applet::MakeFile},
        {0x4C, 0x20, &Fx2Applet::WriteFile},
        {0x4C, 0x30, &Fx2Applet::NameFile},
        {0x4C, 0x40, &Fx2Applet::MakeDirectory},
        {0x4C, 0x50, &Fx2Applet::RemoveFile},
        {0x4C, 0x60, &Fx2Applet::ReadFile},
        {0x4C, 0x70, &Fx2Applet::ListDirectory},
        {0x4C, 0x80, &Fx2Applet::SelectFile},
        {0x4C, 0xA0, &Fx2Applet::VerifyCertificate},
        {0x4E, 0x10, &Fx2Applet::StartChannel},
        {0x4E, 0x20, &Fx2Applet::ConfirmChannel},
        {0x4E, 0x30, &Fx2Applet::SetChannelMode},
        {0x5C, 0x10, &Fx2Applet::DeriveKey},
    };
    Require(command.cla == kClass, sw::kUnknownClass);
    for (const Instruction& instruction : kInstructions)
        if (instruction.ins == command.ins && instruction.p1 == command.p1)
            return (this->*instruction.run)(command);
    return sw::kUnknownInstruction;
}

Answer Fx2Applet::ReadProperty(const Command& command)
{
    Cursor(command.data).ExpectEnd();
    switch (command.p2) {
    case kTokenInfo:
        return TokenInfo();
    case kTokenLabel:
        return label;
    case kPersonalisation:
        return personalisation;
    case kChecksum:
        return checksum;
    case kUnlockCount:
        return BigEndian(unlockCount, 2);
    case kPukEnabled:
        return Bytes{pukEnabled};
    default:
        return sw::kWrongParameters;
    }
}

Answer Fx2Applet::WriteProperty(const Command& command)
{
    if (command.p2 == kTokenLabel) {
        RequireLogin();
        Require(command.data.size() == kLabelSize, sw::kWrongLength);
        label = command.data;
        return {};
    }
    Require(command.p2 == kPukEnabled, sw::kWrongParameters);
    RequireSo();
    Require(command.data.size() == 1, sw::kWrongLength);
    pukEnabled = command.data.front() == 1;
    return {};
}

Answer Fx2Applet::GetChecksum(const Command& command)
{
    Require(!command.data.empty(), sw::kWrongLength);
    return Digest(gost::kDigest94, Join(checksum, command.data));
}

Answer Fx2Applet::EnterAdministration(const Command& command)
{
    Require(command.p2 == 2, sw::kWrongParameters);
    RequireSo();
    return {};
}

Answer Fx2Applet::Format(const Command& command)
{
    Cursor(command.data).ExpectEnd();
    RequireSo();
    for (Pin* pin : {&userPin, &signaturePin, &puk})
        *pin = {.maxTries = pin->maxTries};
    unlockCount = 0;
    label.assign(kLabelSize, ' ');
    directoryAccess.reset();
    files.clear();
    keys.clear();
    channelKey.reset();
    certificateKey.reset();
    m_SignatureVerified = false;
    m_Selection = Selection::Root;
    m_NewFile.reset();
    return {};
}

Bytes Fx2Applet::TokenInfo() const
{
    return Join(version, Bytes(3), BigEndian(FreeMemory(), 4), Bytes{flag10}, Counters(userPin), Counters(signaturePin),
                Counters(puk), Bytes{0, userPin.policy, signaturePin.policy, ChannelState()}, serialNumber);
}

Bytes Fx2Applet::Snapshot() const
{
    Bytes contents = Join(label, Bytes{pukEnabled}, BigEndian(unlockCount, 2));
    for (const Pin* pin : {&soPin, &userPin, &signaturePin, &puk})
        Append(contents, Join(Counted(pin->value), Counters(*pin), Bytes{pin->policy}));
    Append(contents, Counted(directoryAccess ? BigEndian(*directoryAccess, 2) : Bytes()));
    Append(contents, BigEndian(files.size(), 2));
    for (const auto& [id, file] : files)
        Append(contents, Join(BigEndian(id, 2), Bytes{file.type}, BigEndian(file.access, 2), Counted(file.data)));
    Append(contents, Counted(channelKey ? Encode(*channelKey) : Bytes()));
    for (const auto& [number, key] : keys)
        Append(contents, Join(Bytes{number}, Encode(key)));
    return contents;
}

} // namespace sim
