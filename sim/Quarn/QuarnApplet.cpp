#include "sim/Quarn/QuarnApplet.h"

#include <algorithm>

namespace sim {

using namespace quarn;

namespace {

constexpr uint16_t kLastPieceExpected = 0x6883;
constexpr uint8_t kChainedClass = 0x10;
constexpr uint8_t kVendorClass = 0x80;
constexpr uint8_t kProtectedClass = 0x0C;
constexpr uint8_t kGetResponse = 0xC0;
constexpr uint8_t kReadPublicData = 0x48;
constexpr uint8_t kGeneralAuthenticate = 0x86;
constexpr uint8_t kChannelKey = 0x80; // P2 of READ PUBLIC DATA
constexpr uint16_t kEndSession = 0xFFFF;
constexpr size_t kLongestChain = 0x8000;

constexpr uint16_t kMatcherData = 0x00B1;
constexpr uint16_t kTotalMemory = 0x0110;
constexpr uint16_t kFreeMemory = 0x0111;
constexpr uint16_t kSerial = 0x0114;
constexpr uint16_t kSupportedFeatures = 0x0180;
constexpr uint16_t kEnabledFeatures = 0x0188;
constexpr uint8_t kBiometricFeature = 0x80;

bool ManagesChannel(const Command& command)
{
    return command.cla == kVendorClass &&
           (command.ins == kGeneralAuthenticate || (command.ins == kReadPublicData && command.p2 == kChannelKey));
}

File MasterFile(bool wipeAllowed)
{
    File master;
    master.type = FileType::Dedicated;
    master.access = FromHex(wipeAllowed ? "0001 0001 00FF 0001 0000 0001" : "0001 0001 00FF 00FF 0000 0001");
    return master;
}

File BuiltinPin()
{
    File pin;
    pin.type = FileType::Object;
    pin.access = FromHex("00FF 00FF 00FF 00FF 00FF 00FF 0000");
    pin.header = FromHex("00 01 00 00 33 04 10 00 00 00 00 00 FF FF");
    pin.data = FromHex(kBuiltinPin);
    pin.size = 16;
    pin.triesLeft = pin.maxTries = 3;
    return pin;
}

} // namespace

QuarnApplet::QuarnApplet(const Model& model)
{
    files[MasterPath()] = MasterFile(model.wipeAllowed);
    files[ChildPath(MasterPath(), id::kBuiltinPin)] = BuiltinPin();
    const Bytes features{model.biometric ? kBiometricFeature : uint8_t{0}};
    cardData = {{kSerial, FromHex(kSerialNumber)}, {kSupportedFeatures, features}, {kEnabledFeatures, features}};
    if (model.biometric)
        cardData[kMatcherData] = EncodeTlv(0xB1, FromText("Simulated matcher"));
}

std::vector<Bytes> QuarnApplet::Aids() const
{
    return {FromHex("F7 1B A4 92 3E 51 55 41 52 4E 00 01")};
}

void QuarnApplet::Deselect()
{
    m_Channel.Stop();
    m_Current = MasterPath();
    m_Verified.clear();
    m_Challenge.clear();
    m_Chain.reset();
}

Bytes QuarnApplet::Snapshot() const
{
    Bytes contents{m_Channel.HasKeyPair(Agreement::DiffieHellman), m_Channel.HasKeyPair(Agreement::EllipticCurve)};
    for (const auto& [path, file] : files)
        Append(contents, Join(EncodeTlv(0x51, path), EncodeTlv(0x53, file.Encode())));
    return contents;
}

size_t QuarnApplet::MemoryUsed() const
{
    size_t used = 0;
    for (const auto& [path, file] : files)
        used += file.MemoryUsed();
    return used;
}

Answer QuarnApplet::Process(const Command& command)
{
    if (command.cla == 0 && command.ins == kGetResponse)
        return m_Channel.NextPiece();
    m_Protected = (command.cla & kProtectedClass) == kProtectedClass;
    if (m_Protected)
        return ProcessProtected(command);

    m_Channel.Stop();
    Answer answer = ManagesChannel(command) ? ManageChannel(command) : Execute(command);
    answer.delivery = Delivery::Chained;
    return answer;
}

Answer QuarnApplet::ProcessProtected(const Command& command)
{
    const Command plain = m_Channel.Open(command);
    Answer answer;
    try {
        answer = Execute(plain);
    } catch (const Refusal& refusal) {
        answer = refusal.status;
    }
    if (!plain.le)
        answer.data.clear();
    if (alter)
        answer = alter(plain, std::move(answer));
    if (bareRefusals && answer.status != sw::kOk)
        return answer.status;
    return m_Channel.Protect(std::move(answer));
}

Answer QuarnApplet::ManageChannel(const Command& command)
{
    const bool readsKey = command.ins == kReadPublicData;
    if (!readsKey && command.P1P2() == kEndSession)
        return sw::kOk;
    const uint16_t choice = readsKey ? command.p1 : command.P1P2();
    Require(choice == 0 || choice == (readsKey ? 0x10 : 0x01), sw::kWrongParameters);
    const Agreement agreement = choice == 0 ? Agreement::DiffieHellman : Agreement::EllipticCurve;
    Require(!refusedAgreements.contains(agreement), sw::kNotSupported);
    return readsKey ? m_Channel.PublicKey(agreement) : m_Channel.Start(agreement, command.data);
}

Answer QuarnApplet::Execute(Command command)
{
    // Another instruction drops an unfinished chain: its sender may be gone.
    if (const auto chain = std::exchange(m_Chain, std::nullopt); chain && chain->ins == command.ins) {
        Require(chain->P1P2() == command.P1P2(), kLastPieceExpected);
        command.data = Join(chain->data, command.data);
        Require(command.data.size() <= kLongestChain, sw::kWrongLength);
    }
    if (command.cla == kChainedClass) {
        m_Chain = std::move(command);
        return sw::kOk;
    }
    if (intercept)
        if (std::optional<Answer> answer = intercept(command, m_Protected))
            return std::move(*answer);
    return Dispatch(command);
}

Answer QuarnApplet::Dispatch(const Command& command)
{
    enum class Data
    {
        None,
        Needed,
        Optional
    };
    constexpr int kAny = -1;
    static constexpr struct
    {
        uint8_t cla;
        uint8_t ins;
        int p1p2;
        Data data;
        Answer (QuarnApplet::*run)(const Command&);
    } kCommands[] = {
        {0x80, 0xA4, kAny, Data::Optional, &QuarnApplet::SelectFile},
        {0x80, 0x30, kAny, Data::None, &QuarnApplet::ListFiles},
        {0x00, 0xE0, kAny, Data::Needed, &QuarnApplet::CreateFile},
        {0x00, 0xE4, kAny, Data::None, &QuarnApplet::DeleteFile},
        {0x80, 0x32, 0x0001, Data::Needed, &QuarnApplet::ResizeFile},
        {0x00, 0xB0, kAny, Data::None, &QuarnApplet::ReadBinary},
        {0x00, 0xD6, kAny, Data::Needed, &QuarnApplet::UpdateBinary},
        {0x00, 0x84, 0x0000, Data::None, &QuarnApplet::GetChallenge},
        {0x00, 0x20, 0x0000, Data::Needed, &QuarnApplet::Verify},
        {0x80, 0x20, 0x0000, Data::Needed, &QuarnApplet::VerifyProtected},
        {0x80, 0x82, 0x0000, Data::Needed, &QuarnApplet::ExternalAuthenticate},
        {0x00, 0x22, 0x0300, Data::Needed, &QuarnApplet::PresentTicket},
        {0x80, 0x24, 0x0000, Data::Needed, &QuarnApplet::ChangeReferenceData},
        {0x80, 0x2C, 0x0000, Data::None, &QuarnApplet::ResetRetryCounter},
        {0x80, 0x28, 0x0000, Data::Needed, &QuarnApplet::ResetStatus},
        {0x00, 0xCB, kAny, Data::None, &QuarnApplet::GetData},
        {0x80, 0xCB, kAny, Data::None, &QuarnApplet::GetData},
        {0x00, 0x47, 0x0000, Data::Needed, &QuarnApplet::GenerateKeyPair},
        {0x80, 0x46, kAny, Data::Optional, &QuarnApplet::GenerateChannelKeyPair},
        {0x80, 0x48, kAny, Data::None, &QuarnApplet::ReadPublicData},
        {0x00, 0x2A, kAny, Data::Needed, &QuarnApplet::PerformSecurityOperation},
    };
    Require(command.cla == 0 || command.cla == kVendorClass, sw::kUnknownClass);
    for (const auto& row : kCommands) {
        if (row.cla != command.cla || row.ins != command.ins)
            continue;
        Require(row.p1p2 == kAny || row.p1p2 == command.P1P2(), sw::kWrongParameters);
        Require(row.data != Data::None || command.HasNoData(), sw::kWrongLength);
        Require(row.data != Data::Needed || !command.data.empty(), sw::kWrongLength);
        return (this->*row.run)(command);
    }
    return sw::kUnknownInstruction;
}

Answer QuarnApplet::GetData(const Command& command)
{
    const uint16_t tag = command.P1P2();
    Require((command.cla == 0) == (tag == kMatcherData), sw::kDataNotFound);
    if (cardData.contains(tag))
        return cardData[tag];
    Require(tag == kTotalMemory || tag == kFreeMemory, sw::kDataNotFound);
    return BigEndian(tag == kTotalMemory ? memory : memory - std::min(memory, MemoryUsed()), 4);
}

} // namespace sim
