// The data-store applet: a label, two PINs and a flat store of files.
//
//     const auto card = sim::store::MakeReadyCard();
//     auto& applet = card->Get<sim::DataStoreApplet>();
//     applet.nextIndexes = {40};
//     applet.files.at(sim::store::kDirectoryIndex).data.pop_back();
#pragma once

#include "sim/Kinds.h"

#include <deque>
#include <map>

namespace sim::store {

// In hex. The module learns them from Settings(); a card takes one of the two.
constexpr std::string_view kFirstCredential = "53746F72654F6E65";
constexpr std::string_view kSecondCredential = "53746F726554776F";

// Where a ready card keeps the directory file, and where its first object will go.
constexpr uint16_t kDirectoryIndex = 1;
constexpr uint16_t kFirstObjectIndex = 4;

std::shared_ptr<Card> MakeFactoryCard(Protocol protocol = Protocol::T1);
std::shared_ptr<Card> MakeReadyCard(Protocol protocol = Protocol::T1);
std::vector<Setting> Settings();

} // namespace sim::store

namespace sim {

class DataStoreApplet : public Applet
{
public:
    enum class Role : uint8_t
    {
        User,
        SecurityOfficer,
        Initialiser
    };

    struct Pin
    {
        Bytes value{}; // empty until the card is initialised
        uint8_t allowed = 0;
        uint8_t failures = 0;
    };

    struct File
    {
        uint16_t id = 0;
        bool isPrivate = false;
        Bytes data{};

        bool operator==(const File&) const = default;
    };

    // Leaves a new applet as C_InitToken would, followed by the user's change of PIN.
    void Personalise();

    std::vector<Bytes> Aids() const override;
    void Reset() override;
    Answer Process(const Command& command) override;
    Bytes Snapshot() const override;

    size_t UsedMemory() const;

    Bytes credential = FromHex(store::kFirstCredential);
    Bytes label = Bytes(32, ' ');
    Pin userPin{.allowed = 10};
    Pin soPin{.allowed = 3};
    std::optional<Role> authenticated;
    std::map<uint16_t, File> files; // by index

    size_t memory = 73728;
    bool listsPrivateFiles = true;    // also while the user is not logged in
    std::deque<uint16_t> nextIndexes; // what the coming new files get, before the card chooses again

private:
    struct Buffer
    {
        Bytes data;
        size_t filled = 0;
    };

    Bytes Authenticate(Cursor& data);
    Bytes ChangePin(Cursor& data);
    Bytes Logout(Cursor& data);
    Bytes Initialise(Cursor& data);
    Bytes ReadLabel(Cursor& data);
    Bytes WriteLabel(Cursor& data);
    Bytes ReadTokenInfo(Cursor& data);

    Bytes CreateBuffer(Cursor& data);
    Bytes WriteBuffer(Cursor& data);
    Bytes Commit(Cursor& data);
    Bytes DeleteFile(Cursor& data);
    Bytes ReadFile(Cursor& data);
    Bytes ListFiles(Cursor& data);

    Pin& PinOf(Role role);
    void RequireLogin() const;
    void RequireAccess(bool isPrivate) const;
    File& AccessibleFile(uint16_t index);
    Bytes TakeBuffer();
    uint16_t ChooseIndex();
    size_t FreeMemory() const;

    std::optional<Buffer> m_Buffer;
    std::optional<uint16_t> m_JustFreed;
};

} // namespace sim
