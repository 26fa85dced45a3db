// The first-generation GOST applet and its companion: two PINs, objects made of attributes, and GOST R 34.10-2001.
//
//     const auto card = sim::fx1::MakeReadyCard({.protocol = sim::Protocol::T0});
//     auto& applet = card->Get<sim::FerroxApplet>();
//     applet.faults.acceptsWrongTestPin = true;
//     applet.LoseLogin();
//
// Every number travels big-endian: private keys, nonces, keying material, a hash to sign, a public key (x, y) and a
// signature (r, s). A digest that the card computes, and so an agreed key, leaves in OpenSSL's order.
//
// The self-test commands (80 18) compute afresh, with GOST R 34.11-94 and GOST 28147-89 on the CryptoPro(-A) S-boxes:
//   P1 10  set, hash, private key, nonce      the signature
//   P1 20  set, public key, private key, UKM  the VKO key of RFC 4357, not diversified
//   P1 30  key, block                         the encrypted block, then the 4-byte MAC of the block and 8 zero bytes
//   P1 40  M1, M2, key                        digest of M1, digest of M2, M1 encrypted in CFB mode from a zero block
//   P1 50  PIN, check value                   90 00 if the PIN's digest starts with the check value, else 6D A0
#pragma once

#include "sim/Ferrox/DigestContexts.h"
#include "sim/Kinds.h"

#include <map>

namespace sim::fx1 {

constexpr std::string_view kAid = "F2 6E 31 C8 5D 01 01 01 06 02";
constexpr std::string_view kCompanionAid = "F2 6E 31 C8 5D 01 03 01 01 02";
constexpr std::string_view kSerialNumber = "0F1A2B3C4D5E6F70";
constexpr std::string_view kLabel = "FX1";

// What the factory decides.
struct Model
{
    Protocol protocol = Protocol::T1;
    bool companion = true;
    bool pinpadOnly = false; // see FerroxApplet::pinpadOnly
};

std::shared_ptr<Card> MakeFactoryCard(const Model& model = {});
// As C_InitToken and C_InitPIN leave it, with kLabel, kSoPin and kUserPin.
std::shared_ptr<Card> MakeReadyCard(const Model& model = {});

enum class Role : uint8_t
{
    So = 0,
    User = 1
};

struct Pin
{
    Bytes value; // empty until it is set
    uint8_t failures = 0;
};

enum class ObjectType : uint8_t
{
    PrivateKey = 1,
    PublicKey = 2,
    Certificate = 3,
    Data = 4,
    DerivedKey = 5
};

using Attributes = std::map<uint32_t, Bytes>;

struct Object
{
    ObjectType type = ObjectType::Data;
    bool generated = false;   // made by the card, and so in the listing of INS 11
    Attributes attributes{};  // as the card stores them
    Bytes privateKey{};       // never leaves the card
    uint8_t parameterSet = 0; // of the private key: 1 to 3 for CryptoPro-A to -C
};

// Ways to be a bad card, beyond what Card::FailAt can do to single commands.
struct Faults
{
    uint8_t spoiledSelfTest = 0; // the P1 (10 to 40) of the self-test whose answer has its last bit wrong
    bool acceptsWrongTestPin = false;
    bool acceptsAnySignature = false;
    bool repeatsRandom = false; // every request for random bytes gets the same ones

    // These three strike the keys from firstFaultyKey on; set that to `nextId` to spare the keys that exist.
    bool repeatsSignatures = false;
    bool shortensSignatures = false;
    bool spoilsSignatures = false;
    uint16_t firstFaultyKey = 0;

    bool scattersKeyPairs = false;   // a public key's identifier does not follow its private key's
    bool listsEverything = false;    // both listings name every object
    bool fixesDerivedValues = false; // a derived key's value is read-only (6D 10)
    bool refusesEmptyValues = false; // 6D 13
    // 6D31 or 6F00: the answer to every PIN verification for which the companion applet has not made room.
    uint16_t crampedVerification = 0;
};

} // namespace sim::fx1

namespace sim {

class FerroxApplet : public Applet
{
public:
    // As it leaves the factory: no PINs, no objects.
    FerroxApplet();
    // What the initialisation command does, without asking for the present SO PIN.
    void Initialise(ByteView newSoPin, ByteView newLabel);

    std::vector<Bytes> Aids() const override;
    void Reset() override;
    Answer Process(const Command& command) override;
    // Keys are random unless SeedRandom was called. The signature counter is left out.
    Bytes Snapshot() const override;

    std::optional<fx1::Role> LoggedIn() const { return m_LoggedIn; }
    void LoseLogin() { m_LoggedIn.reset(); }
    uint16_t Add(fx1::Object object); // returns its identifier
    size_t FreeMemory() const;
    void SetFreeMemory(size_t bytes);
    // From now on keys, nonces and random bytes follow from the seed, alike on every platform.
    void SeedRandom(std::string_view seed);

    std::map<uint16_t, fx1::Object> objects;
    uint16_t nextId = 1;
    fx1::Pin soPin;
    fx1::Pin userPin;
    uint8_t maxTries = 10;
    Bytes label; // 32 bytes
    Bytes serialNumber = FromHex(fx1::kSerialNumber);
    uint64_t signatureCounter = 0; // receipts included
    // Verifying, changing and setting a PIN get 69 85 unless the command comes from the reader's keypad.
    bool pinpadOnly = false;
    bool roomMade = false; // by the companion applet, for the time being
    fx1::Faults faults;

private:
    using Handler = Answer (FerroxApplet::*)(Cursor& data);

    // PINs and the token
    Answer ChangePin(Cursor& data);
    Answer VerifyPin(Cursor& data);
    Answer InitPin(Cursor& data);
    Answer Logout(Cursor& data);
    Answer InitToken(Cursor& data);
    Answer GetStatus(Cursor& data);
    Answer GetCounter(Cursor& data);
    Answer ReadLabel(Cursor& data);
    Answer WriteLabel(Cursor& data);
    fx1::Pin& PinOf(fx1::Role role) { return role == fx1::Role::So ? soPin : userPin; }
    void Present(fx1::Role role, ByteView value);

    // Objects
    Answer ListGenerated(Cursor& data);
    Answer ListCreated(Cursor& data);
    Answer CreateObject(Cursor& data);
    Answer DeleteObject(Cursor& data);
    Answer ReadAttributeTypes(Cursor& data);
    Answer ReadAttribute(Cursor& data);
    Answer ReadObject(Cursor& data);
    Answer WriteAttribute(Cursor& data);
    Bytes List(bool generated) const;
    bool IsVisible(const fx1::Object& object) const;
    fx1::Object& Find(uint16_t id, uint16_t whenAbsent);
    void Store(fx1::Object& object, uint32_t type, Bytes value) const;
    size_t MemoryUsed() const;

    // Cryptography
    Answer GenerateKeyPair(Cursor& data);
    Answer DeriveKey(Cursor& data);
    Answer Sign(Cursor& data);
    Answer SignReceipt(Cursor& data);
    Answer Verify(Cursor& data);
    Answer VerifyWithValue(Cursor& data);
    Answer StartDigest(Cursor& data);
    Answer UpdateDigest(Cursor& data);
    Answer FinishDigest(Cursor& data);
    Answer GenerateRandom(Cursor& data);
    Answer TestSignature(Cursor& data);
    Answer TestAgreement(Cursor& data);
    Answer TestCipher(Cursor& data);
    Answer TestDigest(Cursor& data);
    Answer TestPin(Cursor& data);
    const fx1::Object& FindKey(uint16_t id, fx1::ObjectType type);
    Bytes SignHash(uint16_t id, ByteView hash);
    Answer Judge(uint8_t parameterSet, ByteView publicKey, ByteView hash, ByteView signature) const;
    Bytes Draw(size_t count);

    // A value that arrives in pieces, as far as it has come.
    struct SplitValue
    {
        uint16_t id = 0;
        uint32_t nextType = 0;
    };

    size_t m_Memory = 60000;
    std::optional<fx1::Role> m_LoggedIn;
    std::optional<SplitValue> m_Split;
    Protocol m_Protocol = Protocol::T1;
    fx1::DigestContexts m_Digests;
    Bytes m_RandomState; // empty for true randomness
};

// Makes room for the FX1 applet's PIN verification (80 10 20 00) and takes it back (80 10 10 00).
class FerroxCompanion : public Applet
{
public:
    explicit FerroxCompanion(FerroxApplet& applet) : m_Applet(applet) {}

    std::vector<Bytes> Aids() const override { return {FromHex(fx1::kCompanionAid)}; }
    Answer Process(const Command& command) override;

private:
    FerroxApplet& m_Applet;
};

} // namespace sim
