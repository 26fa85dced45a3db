// The FX2 GOST applet: four PINs, one directory of object files, key slots and the protected channel.
// The meaning that it gives to commands and access words is in sim/README.md.
//
//     const auto card = sim::MakeCard("fx2");
//     auto& applet = card->Get<sim::Fx2Applet>();
//     applet.userPin.failedTries = 9;
//     applet.files.at(1).data.pop_back();
#pragma once

#include "sim/Ferrox2/Channel.h"
#include "sim/Kinds.h"

#include <map>

namespace sim::fx2 {

constexpr std::string_view kAid = "F2 6E 31 C8 5D 00 01 01";
constexpr std::string_view kSerialNumber = "010203040A0B0C0D";
constexpr std::string_view kLabel = "FX2";

// The kind "fx2-blank": kSoPin is set, and there is no directory and no other PIN.
std::shared_ptr<Card> MakeFactoryCard(Protocol protocol = Protocol::T1);
// The kind "fx2": also the empty directory, kLabel and kUserPin. No signature PIN, PUK or channel key pair.
std::shared_ptr<Card> MakeReadyCard(Protocol protocol = Protocol::T1);

// For Fx2Applet::random: a stream that is the same in every run and on every platform.
std::function<Bytes(size_t)> RepeatableRandom();

} // namespace sim::fx2

namespace sim {

class Fx2Applet : public Applet
{
public:
    std::vector<Bytes> Aids() const override { return {FromHex(fx2::kAid)}; }
    // Ends the login and the channel, and forgets everything that is not persistent.
    void Deselect() override;
    Answer Process(const Command& command) override;
    Bytes Snapshot() const override;

    bool IsVerified(fx2::PinId id) const { return id == fx2::PinId::Signature ? m_SignatureVerified : m_Login == id; }
    bool IsChannelOpen() const { return m_Channel.has_value(); }
    std::vector<Bytes> ChannelKeys() const { return m_Channel ? m_Channel->Keys() : std::vector<Bytes>{}; }
    // Byte 23 of the token information: 0 closed, 1 closed with a channel key pair, 2 open, 3 open in mode 03.
    uint8_t ChannelState() const;
    size_t MemoryUsed() const;

    // The SO's value is what the module sends: the digest of a PIN that does not have 32 bytes.
    fx2::Pin soPin{.value = Digest(gost::kDigest94, FromText(kSoPin))};
    fx2::Pin userPin;
    fx2::Pin signaturePin;
    fx2::Pin puk;
    bool pukEnabled = true;
    uint16_t unlockCount = 0;

    Bytes label = Bytes(32, ' ');
    Bytes version = {2, 5, 7};
    Bytes serialNumber = FromHex(fx2::kSerialNumber);
    Bytes personalisation = Bytes(64, 0x5A);
    Bytes checksum = Bytes(32, 0xC5); // the checksum command answers the GOST R 34.11-94 of this and its challenge
    uint8_t flag10 = 0;

    std::optional<uint16_t> directoryAccess; // of the directory 4242; nothing while there is none
    std::map<uint16_t, fx2::File> files;     // its contents
    size_t memory = 0x12000;                 // only the contents of files count

    // A new key takes the lowest free number from 1, whatever its kind.
    std::map<uint8_t, fx2::CardKey> keys;
    uint8_t keySlots = 128;
    std::optional<fx2::CardKey> channelKey;     // the pair number 0
    std::optional<fx2::CardKey> certificateKey; // the public key number 0, until the applet is deselected
    Bytes sessionKey;                           // until the login ends; wrapping an empty one makes it up

    // Outside a channel, all but a logout and what serves to open one gets 67 1A.
    bool channelRequired = false;
    // Inside a channel, success without data goes without a MAC, as refusals always do.
    bool bareSuccess = false;
    // The source of keys, challenges, PUKs and random numbers.
    std::function<Bytes(size_t count)> random = Random;
    // Sees every command in the clear. An answer from it stands in for the applet's and is protected like one.
    std::function<std::optional<Answer>(const Command& command, bool wasProtected)> intercept;
    // Sees each answer to a protected command in the clear, refusals too, and may change it before it is protected.
    std::function<Answer(const Command& command, Answer answer)> alter;

private:
    enum class Job
    {
        None,
        Digest,
        Hmac,
        Encrypt,
        Decrypt,
        Mac
    };

    // The one computation that goes on from command to command.
    struct Running
    {
        Job job = Job::None;
        const char* digest = nullptr;
        Bytes key{};
        Bytes iv{};
        Bytes input{};
    };

    struct Handshake
    {
        fx2::Channel channel;
        std::optional<fx2::PinId> pin;
    };

    enum class Selection
    {
        Root,
        Directory,
        File
    };

    enum class Right
    {
        Read,
        Write,
        Delete
    };

    Answer ProcessProtected(const Command& command);
    Answer Execute(const Command& command);
    bool AllowedInTheClear(const Command& command) const;

    // The token
    Answer ReadProperty(const Command& command);
    Answer WriteProperty(const Command& command);
    Answer GetChecksum(const Command& command);
    Answer EnterAdministration(const Command& command);
    Answer Format(const Command& command);
    Bytes TokenInfo() const;

    // The channel
    Answer CreateChannelKey(const Command& command);
    Answer StartChannel(const Command& command);
    Answer ConfirmChannel(const Command& command);
    Answer SetChannelMode(const Command& command);
    Bytes StartChannelOnPin(fx2::PinId id, ByteView data);
    Bytes StartChannelOnKey(ByteView data);
    void CloseChannel();

    // PINs
    Answer Login(const Command& command);
    Answer Logout(const Command& command);
    Answer ChangePin(const Command& command);
    Answer SetPin(const Command& command);
    Answer SetPinPolicy(const Command& command);
    Answer GeneratePuk(const Command& command, bool replace);
    fx2::Pin& UsablePin(fx2::PinId id);
    fx2::Pin& PinOf(fx2::PinId id);
    void Judge(fx2::PinId id, bool correct);
    void EndLogin();
    void RequireLogin() const;
    void RequireSo() const;
    void RequireUser() const;

    // Files
    Answer MakeFile(const Command& command);
    Answer WriteFile(const Command& command);
    Answer NameFile(const Command& command);
    Answer MakeDirectory(const Command& command);
    Answer RemoveFile(const Command& command);
    Answer ReadFile(const Command& command);
    Answer ListDirectory(const Command& command);
    Answer SelectFile(const Command& command);
    fx2::File& SelectedFile(Right right);
    void Demand(uint16_t access, Right right) const;
    size_t FreeMemory() const;

    // Keys
    Answer ImportPublicKey(const Command& command);
    Answer CreateSecretKey(const Command& command);
    Answer GenerateKeyPair(const Command& command);
    Answer DeleteKey(const Command& command);
    Answer ReadPublicKey(const Command& command);
    Answer TransportKey(const Command& command);
    Answer DeriveKey(const Command& command);
    Answer VerifyCertificate(const Command& command);
    fx2::CardKey NewKeyPair(gost::Edition edition) const;
    Bytes NewUkm() const;
    Bytes StoreKey(fx2::CardKey key);
    const fx2::CardKey& KeyAt(fx2::KeyKind kind, uint8_t number) const;
    const fx2::CardKey& OwnKeyPair(uint8_t number) const;
    const fx2::CardKey& TakePublicKey(Cursor& data) const;

    // Computations
    Answer Sign(const Command& command);
    Answer Verify(const Command& command);
    Answer StartDigest(const Command& command);
    Answer UpdateDigest(const Command& command);
    Answer FinishDigest(const Command& command);
    Answer StartHmac(const Command& command);
    Answer UpdateHmac(const Command& command);
    Answer FinishHmac(const Command& command);
    Answer StartCipher(const Command& command);
    Answer UpdateCipher(const Command& command);
    Answer FinishCipher(const Command& command);
    Answer GetRandom(const Command& command);
    Bytes TakeHash(const Command& command, Cursor& data);
    Bytes TakeDigest();
    Bytes Crypt(size_t count);
    const Bytes& LoadedKey() const;

    std::optional<fx2::PinId> m_Login; // the SO or the user
    bool m_SignatureVerified = false;
    Selection m_Selection = Selection::Root;
    uint16_t m_SelectedFile = 0;
    std::optional<fx2::File> m_NewFile; // created, but not yet named
    Running m_Running;
    std::optional<Handshake> m_Handshake;
    std::optional<fx2::Channel> m_Channel;
    bool m_ChannelOnly = false; // mode 03
    bool m_Protected = false;   // the command in hand came through the channel
    bool m_Closing = false;     // the channel ends with the answer in hand
};

} // namespace sim
