#include "sim/DataStore/DataStoreApplet.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint16_t kNoSuchFile = 0x6701;
constexpr uint16_t kMemoryFull = 0x6702;
constexpr uint16_t kPinNotSet = 0x6704;
constexpr uint16_t kPinLength = 0x6705;
constexpr uint16_t kPinLocked = 0x6706;
constexpr uint16_t kPinWrong = 0x6707;
constexpr uint16_t kOutOfSequence = 0x6708;
constexpr uint16_t kNotLoggedIn = 0x6709;
constexpr uint16_t kBadArgument = 0x670A;
constexpr uint16_t kOutOfBounds = 0x670B;

constexpr uint8_t kClass = 0x80;
constexpr size_t kLabelSize = 32;
constexpr size_t kTokenInfoSize = 30;
constexpr uint8_t kShortestPin = 6;
constexpr uint8_t kLongestPin = 32;
constexpr size_t kLongestChunk = 247;
constexpr size_t kLargestFile = 0x7FFF;

bool TakeFlag(Cursor& data)
{
    const uint8_t flag = data.U8();
    Require(flag <= 1, kBadArgument);
    return flag == 1;
}

DataStoreApplet::Role TakeRole(Cursor& data)
{
    const auto role = static_cast<DataStoreApplet::Role>(data.U8());
    Require(role <= DataStoreApplet::Role::Initialiser, kBadArgument);
    return role;
}

Bytes TakePin(Cursor& data)
{
    Bytes pin = data.TakeCounted();
    Require(pin.size() >= kShortestPin && pin.size() <= kLongestPin, kPinLength);
    return pin;
}

Bytes ListEntry(uint16_t index, const DataStoreApplet::File& file)
{
    return Join(BigEndian(index, 2), BigEndian(file.id, 2), BigEndian(file.isPrivate, 1),
                BigEndian(file.data.size(), 2));
}

} // namespace

std::shared_ptr<Card> store::MakeFactoryCard(Protocol protocol)
{
    auto card = MakeBlankCard(protocol);
    card->Add<DataStoreApplet>();
    return card;
}

std::shared_ptr<Card> store::MakeReadyCard(Protocol protocol)
{
    auto card = MakeFactoryCard(protocol);
    card->Get<DataStoreApplet>().Personalise();
    return card;
}

std::vector<Setting> store::Settings()
{
    return {{"VKPKCS11_DATASTORE_INIT_CREDENTIAL_1", std::string(kFirstCredential)},
            {"VKPKCS11_DATASTORE_INIT_CREDENTIAL_2", std::string(kSecondCredential)}};
}

void DataStoreApplet::Personalise()
{
    label = FromText("Data store");
    label.resize(kLabelSize, ' ');
    userPin.value = FromText(kUserPin);
    soPin.value = FromText(kSoPin);

    // A group for each index: the parent's index, then the identifier. The directory does not enter itself.
    Bytes directory = FromHex("003F 003F  0000 0000  0000 0EE0  0200 4242");
    directory.resize(2048);
    files = {{0, {.id = 0x3F00}},
             {store::kDirectoryIndex, {.id = 0x3333, .data = directory}},
             {2, {.id = 0xE00E}},
             {3, {.id = 0x4242}}};
}

std::vector<Bytes> DataStoreApplet::Aids() const
{
    return {FromHex("F2 6E 31 C8 5D 00 03 01")};
}

void DataStoreApplet::Reset()
{
    authenticated.reset();
    m_Buffer.reset();
    m_JustFreed.reset();
}

Answer DataStoreApplet::Process(const Command& command)
{
    struct Operation
    {
        uint8_t ins;
        uint8_t p1;
        Bytes (DataStoreApplet::*run)(Cursor&);
        size_t le = 0; // where the header has to name the answer's length
    };
    static constexpr Operation kOperations[] = {
        {0x10, 0x10, &DataStoreApplet::Authenticate}, {0x10, 0x20, &DataStoreApplet::ChangePin},
        {0x10, 0x30, &DataStoreApplet::Logout},       {0x20, 0x10, &DataStoreApplet::CreateBuffer},
        {0x20, 0x20, &DataStoreApplet::DeleteFile},   {0x20, 0x30, &DataStoreApplet::ReadFile},
        {0x20, 0x40, &DataStoreApplet::WriteBuffer},  {0x20, 0x50, &DataStoreApplet::Commit},
        {0x20, 0x60, &DataStoreApplet::ListFiles},    {0x30, 0x10, &DataStoreApplet::ReadLabel, kLabelSize},
        {0x30, 0x20, &DataStoreApplet::WriteLabel},   {0x30, 0x30, &DataStoreApplet::ReadTokenInfo, kTokenInfoSize},
        {0x50, 0x10, &DataStoreApplet::Initialise},
    };

    Require(command.cla == kClass, sw::kUnknownClass);
    Require(command.p2 == 0, sw::kWrongParameters);
    for (const Operation& operation : kOperations) {
        if (operation.ins != command.ins || operation.p1 != command.p1)
            continue;
        Require(!command.extended && command.le.value_or(0) == operation.le, sw::kWrongLength);
        Cursor data(command.data);
        return {(this->*operation.run)(data), sw::kOk, Delivery::Chained};
    }
    return sw::kUnknownInstruction;
}

Bytes DataStoreApplet::Snapshot() const
{
    Bytes contents = label;
    for (const Pin& pin : {userPin, soPin})
        Append(contents, Join(BigEndian(pin.value.size(), 1), pin.value, Bytes{pin.allowed, pin.failures}));
    for (const auto& [index, file] : files)
        Append(contents, Join(ListEntry(index, file), file.data));
    return contents;
}

size_t DataStoreApplet::UsedMemory() const
{
    size_t used = 0;
    for (const auto& [index, file] : files)
        used += file.data.size();
    return used;
}

Bytes DataStoreApplet::Authenticate(Cursor& data)
{
    authenticated.reset();
    const Role role = TakeRole(data);
    const Bytes offered = TakePin(data);
    data.ExpectEnd();
    if (role == Role::Initialiser) {
        Require(offered == credential, kPinWrong);
    } else {
        Pin& pin = PinOf(role);
        Require(!pin.value.empty(), kPinNotSet);
        Require(pin.failures < pin.allowed, kPinLocked);
        ++pin.failures;
        Require(offered == pin.value, kPinWrong);
        pin.failures = 0;
    }
    authenticated = role;
    return {};
}

Bytes DataStoreApplet::ChangePin(Cursor& data)
{
    const Role role = TakeRole(data);
    const Bytes value = TakePin(data);
    data.ExpectEnd();
    Require(authenticated == role, kNotLoggedIn);
    PinOf(role).value = value;
    return {};
}

Bytes DataStoreApplet::Logout(Cursor& data)
{
    const Bytes filler = data.TakeRest();
    Require(filler.empty() || filler == Bytes{1}, sw::kWrongLength);
    Reset();
    return {};
}

Bytes DataStoreApplet::Initialise(Cursor& data)
{
    const bool withSoPin = data.U8() != 0;
    const Bytes user = TakePin(data);
    const Bytes so = withSoPin ? TakePin(data) : Bytes();
    data.ExpectEnd();
    Require(authenticated == Role::Initialiser, kNotLoggedIn);
    userPin = {user, userPin.allowed};
    soPin = {so, soPin.allowed};
    files.clear();
    return {};
}

Bytes DataStoreApplet::ReadLabel(Cursor& data)
{
    data.ExpectEnd();
    return label;
}

Bytes DataStoreApplet::WriteLabel(Cursor& data)
{
    const Bytes value = data.Take(kLabelSize);
    data.ExpectEnd();
    Require(authenticated.has_value(), kNotLoggedIn);
    label = value;
    return {};
}

Bytes DataStoreApplet::ReadTokenInfo(Cursor& data)
{
    data.ExpectEnd();
    // Not zero, so that a host that reads the wrong byte is noticed.
    constexpr uint8_t kOther = 0xEE;
    return Join(Bytes{2, 7, kOther, kOther, kOther}, BigEndian(std::min<size_t>(FreeMemory(), 0xFFFF), 2),
                Bytes(3, kOther), Bytes{userPin.failures, soPin.failures, kOther, userPin.allowed, soPin.allowed},
                Bytes{kOther, kShortestPin, kOther, kOther, kLongestPin, kOther, kOther},
                FromHex("D5 70 4E 00 12 34 AB CD"));
}

Bytes DataStoreApplet::CreateBuffer(Cursor& data)
{
    const size_t size = data.U16();
    data.ExpectEnd();
    RequireLogin();
    m_Buffer.reset();
    Require(size <= kLargestFile, kBadArgument);
    Require(size <= FreeMemory(), kMemoryFull);
    m_Buffer = Buffer{Bytes(size)};
    return {};
}

Bytes DataStoreApplet::WriteBuffer(Cursor& data)
{
    const uint16_t offset = data.U16();
    const Bytes chunk = data.Take(data.U16());
    data.ExpectEnd();
    RequireLogin();
    Require(m_Buffer && offset == m_Buffer->filled, kOutOfSequence);
    Require(!chunk.empty() && chunk.size() <= kLongestChunk, kBadArgument);
    Require(offset + chunk.size() <= m_Buffer->data.size(), kOutOfBounds);
    std::ranges::copy(chunk, m_Buffer->data.begin() + offset);
    m_Buffer->filled += chunk.size();
    return {};
}

Bytes DataStoreApplet::Commit(Cursor& data)
{
    const bool isNew = TakeFlag(data);
    const bool isPrivate = isNew && TakeFlag(data);
    const uint16_t name = data.U16(); // the identifier of a new file, the index of an existing one
    data.ExpectEnd();
    RequireLogin();
    if (!isNew) {
        File& file = AccessibleFile(name);
        file.data = TakeBuffer();
        return {};
    }
    RequireAccess(isPrivate);
    const File file{name, isPrivate, TakeBuffer()};
    const uint16_t index = ChooseIndex();
    Require(files.emplace(index, file).second, sw::kInternalError);
    return BigEndian(index, 2);
}

Bytes DataStoreApplet::DeleteFile(Cursor& data)
{
    const uint16_t index = data.U16();
    data.ExpectEnd();
    RequireLogin();
    AccessibleFile(index);
    files.erase(index);
    m_JustFreed = index;
    return {};
}

Bytes DataStoreApplet::ReadFile(Cursor& data)
{
    const uint16_t index = data.U16();
    const size_t offset = data.U16();
    const size_t length = data.U16();
    data.ExpectEnd();
    const Bytes& contents = AccessibleFile(index).data;
    Require(length != 0 && length <= kLongestChunk, kBadArgument);
    Require(offset + length <= contents.size(), kOutOfBounds);
    return Copy(ByteView(contents).subspan(offset, length));
}

Bytes DataStoreApplet::ListFiles(Cursor& data)
{
    Require(data.U16() == 0, kBadArgument);
    data.ExpectEnd();
    Bytes list;
    for (const auto& [index, file] : files)
        if (!file.isPrivate || listsPrivateFiles || authenticated == Role::User)
            Append(list, ListEntry(index, file));
    return list;
}

DataStoreApplet::Pin& DataStoreApplet::PinOf(Role role)
{
    Require(role != Role::Initialiser, kBadArgument);
    return role == Role::User ? userPin : soPin;
}

void DataStoreApplet::RequireLogin() const
{
    Require(authenticated == Role::User || authenticated == Role::SecurityOfficer, kNotLoggedIn);
}

void DataStoreApplet::RequireAccess(bool isPrivate) const
{
    Require(!isPrivate || authenticated == Role::User, kNotLoggedIn);
}

DataStoreApplet::File& DataStoreApplet::AccessibleFile(uint16_t index)
{
    const auto found = files.find(index);
    Require(found != files.end(), kNoSuchFile);
    RequireAccess(found->second.isPrivate);
    return found->second;
}

Bytes DataStoreApplet::TakeBuffer()
{
    Require(m_Buffer && m_Buffer->filled == m_Buffer->data.size(), kOutOfSequence);
    return std::exchange(m_Buffer, std::nullopt)->data;
}

uint16_t DataStoreApplet::ChooseIndex()
{
    const std::optional<uint16_t> justFreed = std::exchange(m_JustFreed, std::nullopt);
    if (!nextIndexes.empty()) {
        const uint16_t index = nextIndexes.front();
        nextIndexes.pop_front();
        return index;
    }
    if (justFreed && !files.contains(*justFreed))
        return *justFreed;
    uint16_t index = 0;
    while (files.contains(index))
        Require(++index != 0, kMemoryFull);
    return index;
}

size_t DataStoreApplet::FreeMemory() const
{
    return memory - std::min(memory, UsedMemory());
}

} // namespace sim
