// What the fuzz targets share: the input read from the front, answers of simulated cards that it spoils, and a
// PKCS#11 application that goes through the function list and takes any result.
#pragma once

#include "sim/Card.h"
#include "sim/Service.h"
#include "vkPKCS11.h"

#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

#define VK_FUZZ_TARGET(run)                                                                                            \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)                                            \
    {                                                                                                                  \
        vk::fuzz::Input input({data, size});                                                                           \
        run(input);                                                                                                    \
        return 0;                                                                                                      \
    }

namespace vk::fuzz {

using Handles = std::vector<CK_OBJECT_HANDLE>;

constexpr std::string_view kUserPin = "12345678";
constexpr const char* kReader = "Fuzz reader 0";

// Past its end it reads as zeros, so a short input leaves the rest of a run alone.
class Input
{
public:
    explicit Input(sim::ByteView bytes) : m_Rest(bytes) {}

    bool AtEnd() const { return m_Rest.empty(); }
    uint8_t Byte();
    // Big-endian.
    uint16_t Word()
    {
        const uint8_t high = Byte();
        return static_cast<uint16_t>(high << 8 | Byte());
    }
    uint32_t Long()
    {
        const uint16_t high = Word();
        return static_cast<uint32_t>(high) << 16 | Word();
    }
    // At most `count` bytes: fewer at the end.
    sim::Bytes Take(size_t count);
    // One length byte, then that many bytes.
    sim::Bytes Counted() { return Take(Byte()); }
    sim::Bytes Rest() { return Take(m_Rest.size()); }
    // One of the `count` choices; 0 at the end.
    size_t Choose(size_t count) { return Byte() % count; }

private:
    sim::ByteView m_Rest;
};

enum class Fate
{
    Delivered,
    LineFails,
    CardVanishes
};

// Each answer takes one byte of the input, which lets it through (below 80), spoils its status word or its data,
// replaces it, or keeps it from arriving.
Fate Spoil(Input& input, sim::Answer& answer);
// For Card::SetHook and the readers' own hooks.
sim::Hook Spoiler(Input& input);
// For an applet's `alter`: spoils an answer in the clear, before a secure channel protects it.
std::function<sim::Answer(const sim::Command&, sim::Answer)> ClearSpoiler(Input& input);

// One run of the module over one card: a private PC/SC service with the card in kReader, which `reader` may stand in
// front of, and the module initialised. The destructor finalises it and takes the card away.
class Run
{
public:
    explicit Run(const std::shared_ptr<sim::Card>& card,
                 const std::shared_ptr<sim::Reader>& reader = std::make_shared<sim::Reader>());
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The first slot with a token, or nothing.
    std::optional<CK_SLOT_ID> Slot() const;
};

const CK_FUNCTION_LIST& Functions();

// Calls through the function list that take any result. Those that make something return nothing on failure.
void ReadToken(CK_SLOT_ID slot);
std::optional<CK_SESSION_HANDLE> Open(CK_SLOT_ID slot);
// A session on the run's token, in which the input decides whether the user logs in.
std::optional<CK_SESSION_HANDLE> OpenChosenSession(const Run& run, Input& input);
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user = CKU_USER, std::string_view pin = kUserPin);
Handles Find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> pattern = {});
// The label is padded with spaces.
CK_RV InitToken(CK_SLOT_ID slot, std::string_view soPin, std::string_view label);
CK_RV InitPin(CK_SESSION_HANDLE session, std::string_view pin = kUserPin);
// Asks for the size and then for the value of each of the usual attributes.
void ReadAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
// Finds every object and reads them all.
void ReadAll(CK_SESSION_HANDLE session);
// Reads them all as nobody, logs the user in and reads them all again.
void ReadAroundLogin(CK_SESSION_HANDLE session);
std::optional<CK_OBJECT_HANDLE> Create(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> attributes);
void Sign(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, sim::ByteView data);
void Verify(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, sim::ByteView data,
            sim::ByteView signature);
void Digest(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, sim::ByteView data);
void Encrypt(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, sim::ByteView data);
void Decrypt(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, sim::ByteView data);
// Public key first.
std::optional<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>> GeneratePair(CK_SESSION_HANDLE session,
                                                                          CK_MECHANISM mechanism,
                                                                          std::vector<CK_ATTRIBUTE> publicKey,
                                                                          std::vector<CK_ATTRIBUTE> privateKey);

// A GOST R 34.10-2001 pair on the token: signs in one part and in several, verifies, agrees on a key with its own
// public key, digests, and destroys the pair.
void UseGostPair(CK_SESSION_HANDLE session);
// Makes a data object on the token, renames it, reads everything and destroys it.
void WriteData(CK_SESSION_HANDLE session, bool isPrivate);
CK_RV Control(CK_SLOT_ID slot, CK_ULONG operation, void* data, CK_ULONG size);

// For the targets of stored objects: fills the card, through the module and undisturbed, with public and private data,
// a certificate and, unless `keyType` is CKK_VENDOR_DEFINED, a key pair of that type (CKK_EC or CKK_GOSTR3410).
void Populate(const std::shared_ptr<sim::Card>& card, CK_KEY_TYPE keyType);
// Reads all that the token holds, before and after the login, signs with each private key and adds an object.
void UseStoredObjects(const Run& run);
// For the targets of stored objects: the input chooses one of a card's files and is the rest of its content.
template <class Files>
void ReplaceOneFile(Files& files, Input& input)
{
    auto file = files.begin();
    std::advance(file, input.Choose(files.size()));
    file->second.data = input.Rest();
}
// With VKFUZZ_SEEDS naming a folder, writes the inputs there, one file each: where the corpus of a target starts.
void OfferSeeds(const std::vector<sim::Bytes>& inputs);

// Keeps the buffers that a template or a mechanism parameter points into until the end of a run.
class Arena
{
public:
    uint8_t* Keep(sim::Bytes bytes);
    template <class Record>
    Record* Keep(const Record& record)
    {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
        return reinterpret_cast<Record*>(Keep(sim::Bytes(bytes, bytes + sizeof record)));
    }

private:
    std::vector<std::unique_ptr<uint8_t[]>> m_Buffers;
};

// A template that the input writes: types from those that the module knows, or any, with values of every form
// (flags, numbers, bytes, none, nested templates for CKA_WRAP_TEMPLATE and CKA_UNWRAP_TEMPLATE).
std::vector<CK_ATTRIBUTE> ReadTemplate(Input& input, Arena& arena, int depth = 0);
// A card of each kind, by the input's choice: quarn, fx1, fx2, store.
std::shared_ptr<sim::Card> ChooseCard(Input& input);

// For the targets of the extensions: a module that stays initialised for the whole process, with an FX1 token whose
// user is logged in. It holds a GOST R 34.10-2001 pair and the pair's self-signed certificate, which the extensions
// have made, as an object.
struct Identity
{
    std::unique_ptr<Run> run;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
    sim::Bytes request;
    sim::Bytes certificateDer;
    sim::Bytes message; // of PKCS#7, with the content "fuzz" and the certificate inside
};
const Identity& TokenIdentity();
// A session for one input, which takes the objects that the extensions leave behind, such as a signer's public key,
// away with it. The identity's own session keeps the login.
class Scratch
{
public:
    explicit Scratch(const Identity& identity);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    CK_SESSION_HANDLE Handle() const { return m_Session; }

private:
    CK_SESSION_HANDLE m_Session = CK_INVALID_HANDLE;
};
// Takes an output that the extensions allocate, and releases it.
sim::Bytes Collect(CK_BYTE* allocated, CK_ULONG length);

// An attribute whose value lives as long as the template's own storage.
class Template
{
public:
    Template& Add(CK_ATTRIBUTE_TYPE type, sim::ByteView value);
    Template& Add(CK_ATTRIBUTE_TYPE type, std::string_view text) { return Add(type, sim::FromText(text)); }
    Template& Add(CK_ATTRIBUTE_TYPE type, CK_ULONG number);
    Template& Add(CK_ATTRIBUTE_TYPE type, bool flag);

    std::vector<CK_ATTRIBUTE> Get() const;

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::shared_ptr<sim::Bytes>>> m_Attributes;
};

} // namespace vk::fuzz
