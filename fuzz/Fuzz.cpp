#include "fuzz/Fuzz.h"

#include "sim/Kinds.h"
#include "sim/Reader.h"

#include <algorithm>
#include <fstream>
#include <tuple>

namespace vk::fuzz {
namespace {

// The status words that drivers look at, so that a few bytes of input reach each of their branches.
constexpr uint16_t kStatusWords[] = {
    0x9000, 0x6100, 0x61FF, 0x6C00, 0x6C10, 0x6282, 0x6283, 0x63C0, 0x63C1, 0x6581, 0x6700,
    0x6982, 0x6983, 0x6984, 0x6985, 0x6988, 0x6A80, 0x6A82, 0x6A84, 0x6A86, 0x6A88, 0x6A89,
    0x6D00, 0x6E00, 0x6F00, 0x6D82, 0x6DA0, 0x6DA4, 0x6D60, 0x6D10, 0x6D12, 0x6D31, 0x6701,
    0x6704, 0x6705, 0x671A, 0x6721, 0x670A, 0x6708, 0x6709, 0x6402, 0x6403, 0x6921, 0x6920,
};

} // namespace

uint8_t Input::Byte()
{
    if (m_Rest.empty())
        return 0;
    const uint8_t byte = m_Rest.front();
    m_Rest = m_Rest.subspan(1);
    return byte;
}

sim::Bytes Input::Take(size_t count)
{
    const sim::ByteView taken = m_Rest.first(std::min(count, m_Rest.size()));
    m_Rest = m_Rest.subspan(taken.size());
    return sim::Copy(taken);
}

Fate Spoil(Input& input, sim::Answer& answer)
{
    const uint8_t choice = input.Byte();
    switch (choice >> 4) {
    case 0x8:
        answer.status = kStatusWords[choice % std::size(kStatusWords)];
        break;
    case 0x9:
        answer.status = input.Word();
        break;
    case 0xA:
        answer.data.resize(std::min<size_t>(answer.data.size(), input.Byte()));
        break;
    case 0xB:
        if (!answer.data.empty())
            answer.data[input.Byte() % answer.data.size()] ^= static_cast<uint8_t>(1 << (choice & 7));
        break;
    case 0xC:
        if (!answer.data.empty()) {
            const size_t at = input.Word() % answer.data.size();
            answer.data[at] = input.Byte();
        }
        break;
    case 0xD:
        answer.data = input.Counted();
        break;
    case 0xE:
        sim::Append(answer.data, input.Counted());
        break;
    case 0xF:
        if (choice == 0xFF)
            return Fate::CardVanishes;
        if (choice == 0xFE)
            return Fate::LineFails;
        answer.data = input.Counted();
        answer.status = input.Word();
        break;
    default:
        break;
    }
    return Fate::Delivered;
}

std::function<sim::Answer(const sim::Command&, sim::Answer)> ClearSpoiler(Input& input)
{
    return [&input](const sim::Command&, sim::Answer answer) {
        Spoil(input, answer);
        return answer;
    };
}

sim::Hook Spoiler(Input& input)
{
    return [&input](sim::ByteView command, const sim::Execute& execute) {
        sim::Answer answer = sim::Answer::Parse(execute(command));
        const Fate fate = Spoil(input, answer);
        if (fate != Fate::Delivered)
            throw sim::LinkFailure{.cardRemoved = fate == Fate::CardVanishes};
        return answer.Encode();
    };
}

Run::Run(const std::shared_ptr<sim::Card>& card, const std::shared_ptr<sim::Reader>& reader)
{
    sim::service::Reset();
    sim::service::Plug(kReader, reader);
    sim::service::Insert(kReader, card);
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    if (Functions().C_Initialize(&arguments) != CKR_OK || !sim::service::WaitUntilWatched())
        std::abort();
}

Run::~Run()
{
    Functions().C_Finalize(nullptr);
    sim::service::Reset();
}

std::optional<CK_SLOT_ID> Run::Slot() const
{
    CK_SLOT_ID slots[4]{};
    CK_ULONG count = std::size(slots);
    if (Functions().C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0)
        return std::nullopt;
    return slots[0];
}

const CK_FUNCTION_LIST& Functions()
{
    static const CK_FUNCTION_LIST* const functions = [] {
        CK_FUNCTION_LIST* list = nullptr;
        C_GetFunctionList(&list);
        return list;
    }();
    return *functions;
}

void ReadToken(CK_SLOT_ID slot)
{
    CK_TOKEN_INFO info{};
    Functions().C_GetTokenInfo(slot, &info);
    CK_MECHANISM_TYPE mechanisms[256]{};
    CK_ULONG count = std::size(mechanisms);
    if (Functions().C_GetMechanismList(slot, mechanisms, &count) != CKR_OK)
        return;
    for (CK_ULONG index = 0; index < count; ++index) {
        CK_MECHANISM_INFO mechanism{};
        Functions().C_GetMechanismInfo(slot, mechanisms[index], &mechanism);
    }
}

std::optional<CK_SESSION_HANDLE> Open(CK_SLOT_ID slot)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (Functions().C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return std::nullopt;
    return session;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, std::string_view pin)
{
    auto* bytes = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
    return Functions().C_Login(session, user, bytes, static_cast<CK_ULONG>(pin.size()));
}

CK_RV InitToken(CK_SLOT_ID slot, std::string_view soPin, std::string_view label)
{
    std::string padded(label);
    padded.resize(32, ' ');
    auto* pin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(soPin.data()));
    return Functions().C_InitToken(slot, pin, static_cast<CK_ULONG>(soPin.size()),
                                   reinterpret_cast<CK_UTF8CHAR*>(padded.data()));
}

CK_RV InitPin(CK_SESSION_HANDLE session, std::string_view pin)
{
    auto* bytes = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
    return Functions().C_InitPIN(session, bytes, static_cast<CK_ULONG>(pin.size()));
}

Handles Find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> pattern)
{
    Handles found;
    if (Functions().C_FindObjectsInit(session, pattern.data(), static_cast<CK_ULONG>(pattern.size())) != CKR_OK)
        return found;
    CK_OBJECT_HANDLE some[16]{};
    for (CK_ULONG count = 0; Functions().C_FindObjects(session, some, std::size(some), &count) == CKR_OK && count != 0;)
        found.insert(found.end(), some, some + count);
    Functions().C_FindObjectsFinal(session);
    return found;
}

void ReadAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    static constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
        CKA_CLASS,
        CKA_TOKEN,
        CKA_PRIVATE,
        CKA_LABEL,
        CKA_ID,
        CKA_VALUE,
        CKA_KEY_TYPE,
        CKA_MODULUS,
        CKA_PUBLIC_EXPONENT,
        CKA_EC_PARAMS,
        CKA_EC_POINT,
        CKA_GOSTR3410_PARAMS,
        CKA_GOSTR3411_PARAMS,
        CKA_SUBJECT,
        CKA_ISSUER,
        CKA_SERIAL_NUMBER,
        CKA_CERTIFICATE_TYPE,
        CKA_SIGN,
        CKA_DECRYPT,
        CKA_MODIFIABLE,
        CKA_START_DATE,
        CKA_END_DATE,
        CKA_APPLICATION,
        CKA_OBJECT_ID,
        CKA_VALUE_LEN,
        CKA_MODULUS_BITS,
        CKA_LOCAL,
        CKA_KEY_GEN_MECHANISM,
        CKA_SENSITIVE,
        CKA_EXTRACTABLE,
        CKA_ALWAYS_AUTHENTICATE,
        CKA_TRUSTED,
        CKA_CHECK_VALUE,
        CKA_DERIVE,
        CKA_VENDOR_DEFINED + 1,
    };
    CK_ULONG size = 0;
    Functions().C_GetObjectSize(session, object, &size);
    for (const CK_ATTRIBUTE_TYPE type : kTypes) {
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        if (Functions().C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
            attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            continue;
        sim::Bytes value(attribute.ulValueLen + 1);
        attribute.pValue = value.data();
        Functions().C_GetAttributeValue(session, object, &attribute, 1);
    }
}

void ReadAll(CK_SESSION_HANDLE session)
{
    for (const CK_OBJECT_HANDLE object : Find(session))
        ReadAttributes(session, object);
}

std::optional<CK_SESSION_HANDLE> OpenChosenSession(const Run& run, Input& input)
{
    const auto slot = run.Slot();
    const auto session = slot ? Open(*slot) : std::nullopt;
    if (session && input.Byte() & 1)
        Login(*session);
    return session;
}

void ReadAroundLogin(CK_SESSION_HANDLE session)
{
    ReadAll(session);
    Login(session);
    ReadAll(session);
}

std::optional<CK_OBJECT_HANDLE> Create(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> attributes)
{
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (Functions().C_CreateObject(session, attributes.data(), static_cast<CK_ULONG>(attributes.size()), &object) !=
        CKR_OK)
        return std::nullopt;
    return object;
}

namespace {

// The two-call convention, with a second call only when the first gave a size.
template <class Call>
void Fetch(const Call& call)
{
    CK_ULONG size = 0;
    if (call(nullptr, &size) != CKR_OK)
        return;
    sim::Bytes output(size + 1);
    call(output.data(), &size);
}

CK_BYTE* Data(sim::ByteView data)
{
    return const_cast<CK_BYTE*>(data.data());
}

CK_ULONG Length(sim::ByteView data)
{
    return static_cast<CK_ULONG>(data.size());
}

} // namespace

void Sign(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, sim::ByteView data)
{
    if (Functions().C_SignInit(session, &mechanism, key) != CKR_OK)
        return;
    Fetch(
        [&](CK_BYTE* out, CK_ULONG* size) { return Functions().C_Sign(session, Data(data), Length(data), out, size); });
}

void Verify(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, sim::ByteView data,
            sim::ByteView signature)
{
    if (Functions().C_VerifyInit(session, &mechanism, key) == CKR_OK)
        Functions().C_Verify(session, Data(data), Length(data), Data(signature), Length(signature));
}

void Digest(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, sim::ByteView data)
{
    if (Functions().C_DigestInit(session, &mechanism) != CKR_OK)
        return;
    Fetch([&](CK_BYTE* out, CK_ULONG* size) {
        return Functions().C_Digest(session, Data(data), Length(data), out, size);
    });
}

void Encrypt(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, sim::ByteView data)
{
    if (Functions().C_EncryptInit(session, &mechanism, key) != CKR_OK)
        return;
    Fetch([&](CK_BYTE* out, CK_ULONG* size) {
        return Functions().C_Encrypt(session, Data(data), Length(data), out, size);
    });
}

void Decrypt(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, sim::ByteView data)
{
    if (Functions().C_DecryptInit(session, &mechanism, key) != CKR_OK)
        return;
    Fetch([&](CK_BYTE* out, CK_ULONG* size) {
        return Functions().C_Decrypt(session, Data(data), Length(data), out, size);
    });
}

std::optional<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>> GeneratePair(CK_SESSION_HANDLE session,
                                                                          CK_MECHANISM mechanism,
                                                                          std::vector<CK_ATTRIBUTE> publicKey,
                                                                          std::vector<CK_ATTRIBUTE> privateKey)
{
    CK_OBJECT_HANDLE publicHandle = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateHandle = CK_INVALID_HANDLE;
    if (Functions().C_GenerateKeyPair(session, &mechanism, publicKey.data(), static_cast<CK_ULONG>(publicKey.size()),
                                      privateKey.data(), static_cast<CK_ULONG>(privateKey.size()), &publicHandle,
                                      &privateHandle) != CKR_OK)
        return std::nullopt;
    return std::pair(publicHandle, privateHandle);
}

namespace {

// An agreement with the peer's public key given as its value (FX1) or as its handle (FX2).
void Agree(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey, sim::ByteView peer)
{
    const sim::Bytes ukm(8, 0x07);
    CK_GOSTR3410_DERIVE_PARAMS agreement{CKD_NULL, Data(peer), Length(peer), Data(ukm), Length(ukm)};
    CK_MECHANISM derivation{CKM_GOSTR3410_DERIVE, &agreement, sizeof agreement};
    Template secret;
    secret.Add(CKA_CLASS, CKO_SECRET_KEY).Add(CKA_KEY_TYPE, CKK_GOST28147).Add(CKA_TOKEN, false);
    std::vector<CK_ATTRIBUTE> attributes = secret.Get();
    CK_OBJECT_HANDLE derived = CK_INVALID_HANDLE;
    if (Functions().C_DeriveKey(session, &derivation, privateKey, attributes.data(),
                                static_cast<CK_ULONG>(attributes.size()), &derived) != CKR_OK)
        return;
    Encrypt(session, {CKM_GOST28147_ECB, nullptr, 0}, derived, sim::Bytes(16, 0x11));
    Functions().C_DestroyObject(session, derived);
}

} // namespace

void UseGostPair(CK_SESSION_HANDLE session)
{
    const sim::Bytes curve = sim::FromHex("06 07 2A 85 03 02 02 23 01");
    const sim::Bytes digest = sim::FromHex("06 07 2A 85 03 02 02 1E 01");
    Template publicKey, privateKey;
    publicKey.Add(CKA_TOKEN, true).Add(CKA_VERIFY, true).Add(CKA_ID, "gost");
    publicKey.Add(CKA_GOSTR3410_PARAMS, curve).Add(CKA_GOSTR3411_PARAMS, digest);
    privateKey.Add(CKA_TOKEN, true).Add(CKA_PRIVATE, true).Add(CKA_ID, "gost").Add(CKA_SIGN, true);
    privateKey.Add(CKA_DERIVE, true);
    const auto keys =
        GeneratePair(session, {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0}, publicKey.Get(), privateKey.Get());
    if (!keys)
        return;
    auto [publicHandle, privateHandle] = *keys;
    ReadAttributes(session, publicHandle);
    ReadAttributes(session, privateHandle);

    const sim::Bytes hash(32, 0x42);
    const sim::Bytes message(100, 0x17);
    Sign(session, {CKM_GOSTR3410, nullptr, 0}, privateHandle, hash);
    CK_MECHANISM hashing{CKM_GOSTR3410_WITH_GOSTR3411, nullptr, 0};
    Sign(session, hashing, privateHandle, message);
    if (Functions().C_SignInit(session, &hashing, privateHandle) == CKR_OK) {
        Functions().C_SignUpdate(session, Data(message), 60);
        Functions().C_SignUpdate(session, Data(message) + 60, 40);
        Fetch([&](CK_BYTE* out, CK_ULONG* size) { return Functions().C_SignFinal(session, out, size); });
    }
    Verify(session, {CKM_GOSTR3410, nullptr, 0}, publicHandle, hash, sim::Bytes(64, 0x01));
    Digest(session, {CKM_GOSTR3411, nullptr, 0}, message);

    sim::Bytes value(64 + 1);
    CK_ATTRIBUTE attribute{CKA_VALUE, value.data(), 64};
    if (Functions().C_GetAttributeValue(session, publicHandle, &attribute, 1) == CKR_OK)
        Agree(session, privateHandle, sim::ByteView(value).first(attribute.ulValueLen));
    const auto* handle = reinterpret_cast<const uint8_t*>(&publicHandle);
    Agree(session, privateHandle, sim::ByteView(handle, sizeof publicHandle));

    Functions().C_DestroyObject(session, privateHandle);
    Functions().C_DestroyObject(session, publicHandle);
}

void WriteData(CK_SESSION_HANDLE session, bool isPrivate)
{
    Template data;
    data.Add(CKA_CLASS, CKO_DATA).Add(CKA_TOKEN, true).Add(CKA_PRIVATE, isPrivate).Add(CKA_LABEL, "note");
    data.Add(CKA_APPLICATION, "fuzz").Add(CKA_VALUE, sim::Bytes(300, 0x6E));
    const auto object = Create(session, data.Get());
    if (!object)
        return;
    Template changes;
    changes.Add(CKA_LABEL, "renamed");
    std::vector<CK_ATTRIBUTE> attributes = changes.Get();
    Functions().C_SetAttributeValue(session, *object, attributes.data(), static_cast<CK_ULONG>(attributes.size()));
    ReadAll(session);
    Functions().C_DestroyObject(session, *object);
}

CK_RV Control(CK_SLOT_ID slot, CK_ULONG operation, void* data, CK_ULONG size)
{
    return C_vkCtrl(slot, operation, data, &size);
}

void Populate(const std::shared_ptr<sim::Card>& card, CK_KEY_TYPE keyType)
{
    // A self-signed certificate for a P-256 key, as the openssl command makes it.
    static const sim::Bytes kCertificate = sim::FromHex(
        "308201763082011da00302010202142576c726f980b7b82bce2a82731260c5f72c2528300a06082a8648ce3d040302301131"
        "0f300d06035504030c06486f6c646572301e170d3236313232393038303931375a170d3336313232363038303931375a3011"
        "310f300d06035504030c06486f6c6465723059301306072a8648ce3d020106082a8648ce3d03010703420004ccbc7b5512a9"
        "16fb4b3e6875b14a31bc86cfbc8c8ad4116dfa87f280523b445e15b212754b55d31c359856a3e2eac880655280d185d9377c"
        "566449b03f6d6107a3533051301d0603551d0e04160414573b162a333c22712377ec22801ece3668db9ef1301f0603551d23"
        "041830168014573b162a333c22712377ec22801ece3668db9ef1300f0603551d130101ff040530030101ff300a06082a8648"
        "ce3d040302034700304402203ca18675f319badd167eb28553e7cbc25847ca7eb6a98cd3359dd18e034f9d5c0220389935bf"
        "97fdc9b7e6b02a8f8519b918c219873e89e20b26b6e5a67186223fbc");
    const Run run(card);
    const auto session = run.Slot() ? Open(*run.Slot()) : std::nullopt;
    if (!session || Login(*session) != CKR_OK)
        std::abort();
    for (const bool isPrivate : {false, true}) {
        Template data;
        data.Add(CKA_CLASS, CKO_DATA).Add(CKA_TOKEN, true).Add(CKA_PRIVATE, isPrivate).Add(CKA_LABEL, "note");
        data.Add(CKA_APPLICATION, "fuzz").Add(CKA_VALUE, sim::Bytes(40, 0x6E));
        Create(*session, data.Get());
    }
    Template certificate;
    certificate.Add(CKA_CLASS, CKO_CERTIFICATE).Add(CKA_CERTIFICATE_TYPE, CKC_X_509).Add(CKA_TOKEN, true);
    certificate.Add(CKA_ID, "pair").Add(CKA_LABEL, "holder");
    certificate.Add(CKA_SUBJECT, sim::FromHex("3011310f300d06035504030c06486f6c646572"));
    certificate.Add(CKA_VALUE, kCertificate);
    Create(*session, certificate.Get());

    Template publicKey, privateKey;
    publicKey.Add(CKA_TOKEN, true).Add(CKA_ID, "pair").Add(CKA_VERIFY, true);
    privateKey.Add(CKA_TOKEN, true).Add(CKA_PRIVATE, true).Add(CKA_ID, "pair").Add(CKA_SIGN, true);
    if (keyType == CKK_EC) {
        publicKey.Add(CKA_EC_PARAMS, sim::FromHex("06 08 2A 86 48 CE 3D 03 01 07"));
        GeneratePair(*session, {CKM_EC_KEY_PAIR_GEN, nullptr, 0}, publicKey.Get(), privateKey.Get());
    } else if (keyType == CKK_GOSTR3410) {
        publicKey.Add(CKA_GOSTR3410_PARAMS, sim::FromHex("06 07 2A 85 03 02 02 23 01"));
        publicKey.Add(CKA_GOSTR3411_PARAMS, sim::FromHex("06 07 2A 85 03 02 02 1E 01"));
        GeneratePair(*session, {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0}, publicKey.Get(), privateKey.Get());
    }
}

void UseStoredObjects(const Run& run)
{
    const auto slot = run.Slot();
    if (!slot)
        return;
    ReadToken(*slot);
    const auto session = Open(*slot);
    if (!session)
        return;
    ReadAroundLogin(*session);
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    for (const CK_OBJECT_HANDLE key : Find(*session, {{CKA_CLASS, &privateKey, sizeof privateKey}})) {
        CK_KEY_TYPE keyType = CKK_VENDOR_DEFINED;
        CK_ATTRIBUTE attribute{CKA_KEY_TYPE, &keyType, sizeof keyType};
        Functions().C_GetAttributeValue(*session, key, &attribute, 1);
        const CK_MECHANISM_TYPE mechanism = keyType == CKK_EC    ? CKM_ECDSA
                                            : keyType == CKK_RSA ? CKM_SHA256_RSA_PKCS
                                                                 : CKM_GOSTR3410;
        Sign(*session, {mechanism, nullptr, 0}, key, sim::Bytes(32, 0x21));
    }
    WriteData(*session, true);
    Functions().C_Logout(*session);
    Functions().C_CloseSession(*session);
}

void OfferSeeds(const std::vector<sim::Bytes>& inputs)
{
    const char* folder = std::getenv("VKFUZZ_SEEDS");
    if (!folder)
        return;
    for (size_t index = 0; index < inputs.size(); ++index) {
        std::ofstream file(std::string(folder) + "/seed" + std::to_string(index), std::ios::binary);
        file.write(reinterpret_cast<const char*>(inputs[index].data()),
                   static_cast<std::streamsize>(inputs[index].size()));
    }
}

uint8_t* Arena::Keep(sim::Bytes bytes)
{
    // One byte more, so that an empty value still has an address of its own.
    auto buffer = std::make_unique<uint8_t[]>(bytes.size() + 1);
    std::ranges::copy(bytes, buffer.get());
    return m_Buffers.emplace_back(std::move(buffer)).get();
}

std::vector<CK_ATTRIBUTE> ReadTemplate(Input& input, Arena& arena, int depth)
{
    static constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
        CKA_CLASS,
        CKA_TOKEN,
        CKA_PRIVATE,
        CKA_LABEL,
        CKA_APPLICATION,
        CKA_VALUE,
        CKA_OBJECT_ID,
        CKA_CERTIFICATE_TYPE,
        CKA_ISSUER,
        CKA_SERIAL_NUMBER,
        CKA_TRUSTED,
        CKA_CERTIFICATE_CATEGORY,
        CKA_CHECK_VALUE,
        CKA_KEY_TYPE,
        CKA_SUBJECT,
        CKA_ID,
        CKA_SENSITIVE,
        CKA_ENCRYPT,
        CKA_DECRYPT,
        CKA_WRAP,
        CKA_UNWRAP,
        CKA_SIGN,
        CKA_SIGN_RECOVER,
        CKA_VERIFY,
        CKA_VERIFY_RECOVER,
        CKA_DERIVE,
        CKA_START_DATE,
        CKA_END_DATE,
        CKA_MODULUS,
        CKA_MODULUS_BITS,
        CKA_PUBLIC_EXPONENT,
        CKA_PRIVATE_EXPONENT,
        CKA_PRIME_1,
        CKA_PRIME_2,
        CKA_EXPONENT_1,
        CKA_EXPONENT_2,
        CKA_COEFFICIENT,
        CKA_VALUE_BITS,
        CKA_VALUE_LEN,
        CKA_EXTRACTABLE,
        CKA_LOCAL,
        CKA_NEVER_EXTRACTABLE,
        CKA_ALWAYS_SENSITIVE,
        CKA_KEY_GEN_MECHANISM,
        CKA_MODIFIABLE,
        CKA_EC_PARAMS,
        CKA_EC_POINT,
        CKA_ALWAYS_AUTHENTICATE,
        CKA_WRAP_WITH_TRUSTED,
        CKA_WRAP_TEMPLATE,
        CKA_UNWRAP_TEMPLATE,
        CKA_ALLOWED_MECHANISMS,
        CKA_GOSTR3410_PARAMS,
        CKA_GOSTR3411_PARAMS,
        CKA_GOST28147_PARAMS,
        CKA_HW_FEATURE_TYPE,
        CKA_VENDOR_DEFINED,
    };
    // Values that the module compares with, so that a few bytes of input reach its branches.
    static const sim::Bytes kValues[] = {
        sim::FromHex("06 07 2A 85 03 02 02 23 01"),    sim::FromHex("06 07 2A 85 03 02 02 1E 01"),
        sim::FromHex("06 07 2A 85 03 02 02 1F 01"),    sim::FromHex("06 08 2A 86 48 CE 3D 03 01 07"),
        sim::FromHex("06 08 2A 85 03 07 01 01 01 01"), sim::FromHex("3011310f300d06035504030c06486f6c646572"),
    };
    std::vector<CK_ATTRIBUTE> attributes;
    for (size_t count = input.Choose(8); count > 0; --count) {
        const uint8_t choice = input.Byte();
        const CK_ATTRIBUTE_TYPE type = choice == 0xFF ? input.Long() : kTypes[choice % std::size(kTypes)];
        const bool nests = type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE;
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        switch (input.Choose(8)) {
        case 0: {
            const CK_BBOOL flag = input.Byte() & 1;
            attribute = {type, arena.Keep(flag), sizeof flag};
            break;
        }
        case 1: {
            const CK_ULONG number = input.Byte();
            attribute = {type, arena.Keep(number), sizeof number};
            break;
        }
        case 2: {
            const CK_ULONG number = input.Long();
            attribute = {type, arena.Keep(number), sizeof number};
            break;
        }
        case 3: {
            const sim::Bytes& value = kValues[input.Choose(std::size(kValues))];
            attribute = {type, arena.Keep(value), static_cast<CK_ULONG>(value.size())};
            break;
        }
        case 4:
            // No value, with or without a length.
            attribute.ulValueLen = input.Byte() & 1 ? input.Byte() : 0;
            break;
        case 5:
            if (nests && depth == 0) {
                const std::vector<CK_ATTRIBUTE> inner = ReadTemplate(input, arena, depth + 1);
                const auto* bytes = reinterpret_cast<const uint8_t*>(inner.data());
                const size_t size = inner.size() * sizeof(CK_ATTRIBUTE);
                attributes.push_back({type, arena.Keep(sim::Bytes(bytes, bytes + size)), static_cast<CK_ULONG>(size)});
                continue;
            }
            [[fallthrough]];
        default: {
            sim::Bytes value = input.Counted();
            const auto size = static_cast<CK_ULONG>(value.size());
            attribute = {type, arena.Keep(std::move(value)), size};
            break;
        }
        }
        // Any other value there that could pass for a template would point anywhere: the caller's fault, not ours.
        // The arena's spare byte makes room for one more.
        if (nests && attribute.pValue && attribute.ulValueLen % sizeof(CK_ATTRIBUTE) == 0)
            ++attribute.ulValueLen;
        attributes.push_back(attribute);
    }
    return attributes;
}

std::shared_ptr<sim::Card> ChooseCard(Input& input)
{
    static constexpr const char* kKinds[] = {"quarn", "fx1", "fx2", "store"};
    return sim::MakeCard(kKinds[input.Choose(std::size(kKinds))]);
}

const Identity& TokenIdentity()
{
    static const Identity identity = [] {
        Identity made;
        made.run = std::make_unique<Run>(sim::MakeCard("fx1"));
        const auto session = Open(made.run->Slot().value_or(0));
        if (!session || Login(*session) != CKR_OK)
            std::abort();
        made.session = *session;
        Template publicKey, privateKey;
        publicKey.Add(CKA_TOKEN, true).Add(CKA_ID, "own").Add(CKA_VERIFY, true);
        publicKey.Add(CKA_GOSTR3410_PARAMS, sim::FromHex("06 07 2A 85 03 02 02 23 01"));
        publicKey.Add(CKA_GOSTR3411_PARAMS, sim::FromHex("06 07 2A 85 03 02 02 1E 01"));
        privateKey.Add(CKA_TOKEN, true).Add(CKA_PRIVATE, true).Add(CKA_ID, "own").Add(CKA_SIGN, true);
        privateKey.Add(CKA_DERIVE, true);
        const auto keys =
            GeneratePair(made.session, {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0}, publicKey.Get(), privateKey.Get());
        if (!keys)
            std::abort();
        std::tie(made.publicKey, made.privateKey) = *keys;

        const char* subject[] = {"CN", "Holder"};
        auto** names = reinterpret_cast<CK_CHAR**>(const_cast<char**>(subject));
        CK_BYTE* output = nullptr;
        CK_ULONG length = 0;
        if (vkPKCS11xCreateCSR(made.session, made.publicKey, names, 2, &output, &length, 0, nullptr, 0, nullptr, 0) !=
            CKR_OK)
            std::abort();
        made.request = Collect(output, length);
        auto* serial = reinterpret_cast<CK_CHAR*>(const_cast<char*>("1"));
        if (vkPKCS11xGenCert(made.session, made.request.data(), static_cast<CK_ULONG>(made.request.size()),
                             made.privateKey, serial, nullptr, 0, 365, &output, &length) != CKR_OK)
            std::abort();
        made.certificateDer = Collect(output, length);

        Template certificate;
        certificate.Add(CKA_CLASS, CKO_CERTIFICATE).Add(CKA_CERTIFICATE_TYPE, CKC_X_509).Add(CKA_TOKEN, false);
        certificate.Add(CKA_ID, "own").Add(CKA_SUBJECT, sim::FromHex("30 00")).Add(CKA_VALUE, made.certificateDer);
        made.certificate = Create(made.session, certificate.Get()).value_or(CK_INVALID_HANDLE);
        sim::Bytes content = sim::FromText("fuzz");
        if (vkPKCS11xPKCS7Sign(made.session, content.data(), static_cast<CK_ULONG>(content.size()), made.certificate,
                               &output, &length, 0, nullptr, 0, 0) != CKR_OK)
            std::abort();
        made.message = Collect(output, length);
        return made;
    }();
    return identity;
}

Scratch::Scratch(const Identity& identity)
{
    if (Functions().C_OpenSession(identity.run->Slot().value_or(0), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                  nullptr, &m_Session) != CKR_OK)
        std::abort();
}

Scratch::~Scratch()
{
    Functions().C_CloseSession(m_Session);
}

sim::Bytes Collect(CK_BYTE* allocated, CK_ULONG length)
{
    sim::Bytes bytes(allocated, allocated + (allocated ? length : 0));
    vkPKCS11xFreeBuffer(allocated);
    return bytes;
}

Template& Template::Add(CK_ATTRIBUTE_TYPE type, sim::ByteView value)
{
    m_Attributes.emplace_back(type, std::make_shared<sim::Bytes>(sim::Copy(value)));
    return *this;
}

Template& Template::Add(CK_ATTRIBUTE_TYPE type, CK_ULONG number)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&number);
    return Add(type, sim::ByteView(bytes, sizeof number));
}

Template& Template::Add(CK_ATTRIBUTE_TYPE type, bool flag)
{
    const CK_BBOOL value = flag ? CK_TRUE : CK_FALSE;
    return Add(type, sim::ByteView(&value, 1));
}

std::vector<CK_ATTRIBUTE> Template::Get() const
{
    std::vector<CK_ATTRIBUTE> attributes;
    for (const auto& [type, value] : m_Attributes)
        attributes.push_back({type, value->empty() ? nullptr : value->data(), static_cast<CK_ULONG>(value->size())});
    return attributes;
}

} // namespace vk::fuzz
