// Mechanisms with parameters that the input writes, given to the calls that start operations and to those that
// derive, wrap, unwrap and generate keys, with session keys of each kind on a token of each kind.
#include "fuzz/Fuzz.h"
#include "sim/Kinds.h"

namespace vk::fuzz {
namespace {

// How a mechanism's parameter is made.
enum class Form
{
    None,
    // The parameter is the byte string itself, with its own length, and not a record.
    Bytes,
    Number,
    Version,
    Oaep,
    GostAgreement,
    GostKeyWrap,
    MasterKey,
    KeyMaterial,
    // Also read as the first part of GostPrf, as KeyMaterial is of GostKeyMaterial; a digest
    // follows in both.
    Prf,
    GostMasterKey,
    GostPrf,
    GostKeyMaterial,
    UserKey,
};

// Ties a mechanism to the shape of parameter that fits it, so that an input gets past the check of
// the parameter's size without having to guess a record's layout.
struct Row
{
    CK_MECHANISM_TYPE type;
    Form form;
};

// One input byte modulo the number of rows, 36, picks the row: 40 gives 40 % 36 = 4, CKM_DES3_ECB.
// The order is therefore part of the input's format, and a row added or moved changes what stored
// inputs mean. A single byte reaches no more than 256 rows.
constexpr Row kMechanisms[] = {
    {CKM_AES_ECB, Form::None},
    {CKM_AES_CBC, Form::Bytes},
    {CKM_AES_MAC, Form::None},
    {CKM_AES_MAC_GENERAL, Form::Number},
    {CKM_DES3_ECB, Form::None},
    {CKM_DES3_CBC, Form::Bytes},
    {CKM_DES3_MAC, Form::None},
    {CKM_DES3_MAC_GENERAL, Form::Number},
    {CKM_GOST28147_ECB, Form::None},
    {CKM_GOST28147, Form::Bytes},
    {CKM_GOST28147_MAC, Form::Bytes},
    {CKM_GOST28147_KEY_WRAP, Form::Bytes},
    {CKM_GOSTR3410_KEY_WRAP, Form::GostKeyWrap},
    {CKM_GOSTR3410_DERIVE, Form::GostAgreement},
    {CKM_GOSTR3410, Form::None},
    {CKM_GOSTR3410_WITH_GOSTR3411, Form::Bytes},
    {CKM_GOSTR3411, Form::Bytes},
    {CKM_GOSTR3411_HMAC, Form::Bytes},
    {CKM_SHA256, Form::None},
    {CKM_SHA256_HMAC, Form::None},
    {CKM_SHA_1_HMAC_GENERAL, Form::Number},
    {CKM_MD5_HMAC, Form::None},
    {CKM_RSA_PKCS, Form::None},
    {CKM_RSA_PKCS_OAEP, Form::Oaep},
    {CKM_SHA256_RSA_PKCS, Form::None},
    {CKM_ECDSA, Form::None},
    {CKM_TLS_PRE_MASTER_KEY_GEN, Form::Version},
    {CKM_TLS_PRF, Form::Prf},
    {CKM_TLS_MASTER_KEY_DERIVE, Form::MasterKey},
    {CKM_TLS_MASTER_KEY_DERIVE_DH, Form::MasterKey},
    {CKM_TLS_KEY_AND_MAC_DERIVE, Form::KeyMaterial},
    {CKM_TLS_GOST_PRE_MASTER_KEY_GEN, Form::None},
    {CKM_TLS_GOST_MASTER_KEY_DERIVE, Form::GostMasterKey},
    {CKM_TLS_GOST_PRF, Form::GostPrf},
    {CKM_TLS_GOST_KEY_AND_MAC_DERIVE, Form::GostKeyMaterial},
    {CKM_UEK_DERIVE, Form::UserKey},
};

// Does not own its bytes: they belong to the arena and are gone when it is.
struct Buffer
{
    CK_BYTE* data;
    CK_ULONG size;
};

Buffer Counted(Input& input, Arena& arena)
{
    sim::Bytes bytes = input.Counted();
    // Taken before the bytes are moved into the arena, which may leave the vector empty. It is the
    // length actually read, which at the end of the input is less than the length byte asked for.
    const auto size = static_cast<CK_ULONG>(bytes.size());
    return {arena.Keep(std::move(bytes)), size};
}

CK_SSL3_RANDOM_DATA Randoms(Input& input, Arena& arena)
{
    const Buffer client = Counted(input, arena);
    const Buffer server = Counted(input, arena);
    return {client.data, client.size, server.data, server.size};
}

// The record holds a pointer to the output length, not the length itself, since the call may
// change it. So the length is kept in the arena beside the output buffer. The room is 0 to 2047
// bytes: a word of 2304 gives 2304 % 2048 = 256.
CK_TLS_PRF_PARAMS Prf(Input& input, Arena& arena)
{
    const Buffer seed = Counted(input, arena);
    const Buffer label = Counted(input, arena);
    const CK_ULONG room = input.Word() % 2048;
    return {seed.data, seed.size, label.data, label.size, arena.Keep(sim::Bytes(room)), arena.Keep(room)};
}

CK_SSL3_KEY_MAT_PARAMS KeyMaterial(Input& input, Arena& arena)
{
    // The items of a braced list are evaluated from left to right, so the input gives the MAC
    // size, the key size, the vector size and the export flag in that order. In a plain function
    // call the order would be unspecified.
    CK_SSL3_KEY_MAT_PARAMS parameters{input.Byte(), input.Word(), input.Byte(), input.Byte(), {}, nullptr};
    parameters.RandomInfo = Randoms(input, arena);
    // The initialisation vectors go where the caller has made room for as many bits as it asks for.
    const size_t room = (parameters.ulIVSizeInBits + 7) / 8;
    // Client and server each get a buffer of their own, with the bits rounded up to bytes: 12 bits
    // make (12 + 7) / 8 = 2 bytes. The size comes from one input byte, so 255 bits, or 32 bytes,
    // is the most.
    CK_SSL3_KEY_MAT_OUT out{0, 0, 0, 0, arena.Keep(sim::Bytes(room)), arena.Keep(sim::Bytes(room))};
    // The copy in the arena is the one that the module fills; the local would be gone on return.
    parameters.pReturnedKeyMaterial = arena.Keep(out);
    return parameters;
}

// Copies the record into the arena, so a temporary may be passed. The copy is shallow: whatever
// the record points to has to be in the arena already. The length is that of the record's type, so
// the type named at the call must be the one that the mechanism expects.
template <class Record>
CK_MECHANISM Parameter(CK_MECHANISM_TYPE type, const Record& record, Arena& arena)
{
    return {type, arena.Keep(record), sizeof record};
}

CK_MECHANISM Mechanism(Input& input, Arena& arena, const Handles& keys)
{
    const Row& row = kMechanisms[input.Choose(std::size(kMechanisms))];
    // From 0xF0 up, 16 values of 256, the mechanism gets raw bytes in place of its proper form,
    // and with 0xFF a null pointer. An input that has ended reads 0 here and so keeps the proper
    // form.
    const uint8_t choice = input.Byte();
    if (choice >= 0xF0) {
        // Bytes of an odd length, which no record has: as a record they would point anywhere.
        const Buffer bytes = Counted(input, arena);
        return {row.type, choice == 0xFF ? nullptr : bytes.data, bytes.size | 1};
    }
    switch (row.form) {
    case Form::None:
        return {row.type, nullptr, 0};
    case Form::Bytes: {
        const Buffer bytes = Counted(input, arena);
        return {row.type, bytes.data, bytes.size};
    }
    case Form::Number:
        return Parameter(row.type, CK_ULONG{input.Byte()}, arena);
    case Form::Version:
        return Parameter(row.type, CK_VERSION{input.Byte(), input.Byte()}, arena);
    case Form::Oaep: {
        static constexpr CK_MECHANISM_TYPE kHashes[] = {CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512, CKM_MD5};
        const CK_MECHANISM_TYPE hash = kHashes[input.Choose(std::size(kHashes))];
        const Buffer label = Counted(input, arena);
        // The hash, the mask function and the source are chosen apart, so they may disagree. The
        // ranges 0 to 5 and 0 to 2 also take in values that PKCS#11 does not define, such as 0 for
        // either.
        return Parameter(
            row.type, CK_RSA_PKCS_OAEP_PARAMS{hash, input.Choose(6), input.Choose(3), label.data, label.size}, arena);
    }
    case Form::GostAgreement: {
        Buffer peer = Counted(input, arena);
        // With an odd byte the peer is the handle of one of the keys instead of an encoded public
        // key. The handle is copied into the arena and not pointed to in `keys`, whose storage can
        // move when Call appends to it. The byte is read even when there are no keys.
        if (input.Byte() & 1 && !keys.empty())
            peer = {reinterpret_cast<CK_BYTE*>(arena.Keep(keys[input.Choose(keys.size())])), sizeof(CK_OBJECT_HANDLE)};
        const Buffer ukm = Counted(input, arena);
        return Parameter(row.type,
                         CK_GOSTR3410_DERIVE_PARAMS{input.Choose(3), peer.data, peer.size, ukm.data, ukm.size}, arena);
    }
    case Form::GostKeyWrap: {
        const Buffer oid = Counted(input, arena);
        const Buffer ukm = Counted(input, arena);
        const CK_OBJECT_HANDLE key = keys.empty() ? 0 : keys[input.Choose(keys.size())];
        return Parameter(row.type, CK_GOSTR3410_KEY_WRAP_PARAMS{oid.data, oid.size, ukm.data, ukm.size, key}, arena);
    }
    case Form::MasterKey: {
        // An odd byte makes room for the version that the derivation returns. An even one leaves
        // the pointer null, as PKCS#11 has it for the Diffie-Hellman variant.
        CK_VERSION* version = input.Byte() & 1 ? arena.Keep(CK_VERSION{}) : nullptr;
        return Parameter(row.type, CK_SSL3_MASTER_KEY_DERIVE_PARAMS{Randoms(input, arena), version}, arena);
    }
    case Form::KeyMaterial:
        return Parameter(row.type, KeyMaterial(input, arena), arena);
    case Form::Prf:
        return Parameter(row.type, Prf(input, arena), arena);
    case Form::GostMasterKey: {
        const CK_SSL3_RANDOM_DATA randoms = Randoms(input, arena);
        const Buffer digest = Counted(input, arena);
        return Parameter(row.type, CK_TLS_GOST_MASTER_KEY_DERIVE_PARAMS{randoms, digest.data, digest.size}, arena);
    }
    case Form::GostPrf: {
        const CK_TLS_PRF_PARAMS prf = Prf(input, arena);
        const Buffer digest = Counted(input, arena);
        return Parameter(row.type, CK_TLS_GOST_PRF_PARAMS{prf, digest.data, digest.size}, arena);
    }
    case Form::GostKeyMaterial: {
        const CK_SSL3_KEY_MAT_PARAMS material = KeyMaterial(input, arena);
        const Buffer digest = Counted(input, arena);
        return Parameter(row.type, CK_TLS_GOST_KEY_MAT_PARAMS{material, digest.data, digest.size}, arena);
    }
    case Form::UserKey: {
        const Buffer data = Counted(input, arena);
        const Buffer digest = Counted(input, arena);
        // The digest's length stays as it was read even when its pointer is null, so the two can
        // contradict each other.
        return Parameter(
            row.type, CK_UEK_DERIVE_PARAMS{data.data, data.size, input.Byte() & 1 ? digest.data : nullptr, digest.size},
            arena);
    }
    }
    // Each form returns from its own case; this only gives the function a value on the path after
    // the switch.
    return {row.type, nullptr, 0};
}

// Session keys: AES, triple DES, GOST 28147-89, a generic secret, and a key pair of the token's kind.
Handles MakeKeys(CK_SESSION_HANDLE session)
{
    struct Secret
    {
        CK_KEY_TYPE type;
        size_t size;
    };
    // Sizes in bytes. The values are constant, so the same input meets the same secret keys in
    // every run. The templates leave CKA_TOKEN out, which by its default in PKCS#11 makes session
    // objects.
    constexpr Secret kSecrets[] = {{CKK_AES, 32}, {CKK_DES3, 24}, {CKK_GOST28147, 32}, {CKK_GENERIC_SECRET, 48}};
    Handles keys;
    for (const Secret& secret : kSecrets) {
        Template key;
        key.Add(CKA_CLASS, CKO_SECRET_KEY).Add(CKA_KEY_TYPE, secret.type).Add(CKA_VALUE, sim::Bytes(secret.size, 0x3C));
        for (const CK_ATTRIBUTE_TYPE use :
             {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_DERIVE, CKA_EXTRACTABLE})
            key.Add(use, true);
        if (secret.type == CKK_GOST28147)
            key.Add(CKA_GOST28147_PARAMS, sim::FromHex("06 07 2A 85 03 02 02 1F 01"));
        // A key that the token refuses is left out, so the list may be short or even empty, and a
        // key's position depends on which ones before it were made. Users of the list check for
        // empty before they choose, since Choose cannot divide by 0.
        if (const auto handle = Create(session, key.Get()))
            keys.push_back(*handle);
    }
    // Both kinds of pair are tried on every token, and a kind that fails adds nothing. Of a pair
    // the public key comes first in the list.
    for (const bool gost : {false, true}) {
        Template publicKey, privateKey;
        publicKey.Add(CKA_TOKEN, false).Add(CKA_VERIFY, true).Add(CKA_WRAP, true).Add(CKA_ENCRYPT, true);
        privateKey.Add(CKA_TOKEN, false).Add(CKA_SIGN, true).Add(CKA_DERIVE, true).Add(CKA_UNWRAP, true);
        privateKey.Add(CKA_DECRYPT, true);
        if (gost) {
            publicKey.Add(CKA_GOSTR3410_PARAMS, sim::FromHex("06 07 2A 85 03 02 02 23 01"));
            publicKey.Add(CKA_GOSTR3411_PARAMS, sim::FromHex("06 07 2A 85 03 02 02 1E 01"));
        } else {
            publicKey.Add(CKA_EC_PARAMS, sim::FromHex("06 08 2A 86 48 CE 3D 03 01 07"));
        }
        const CK_MECHANISM generation{gost ? CKM_GOSTR3410_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        if (const auto pair = GeneratePair(session, generation, publicKey.Get(), privateKey.Get())) {
            keys.push_back(pair->first);
            keys.push_back(pair->second);
        }
    }
    return keys;
}

// Reads the mechanism, the key, the data and the operation, in that order, and then whatever the
// operation needs. Nothing matches the key to the mechanism, so the module also meets pairs that
// do not fit. Keys that are made join `keys`, where later calls can choose them. The arena lasts
// for this one call, which is as long as the mechanism and the templates point into it.
void Call(Input& input, CK_SESSION_HANDLE session, Handles& keys)
{
    Arena arena;
    CK_MECHANISM mechanism = Mechanism(input, arena, keys);
    const CK_OBJECT_HANDLE key = keys.empty() ? CK_INVALID_HANDLE : keys[input.Choose(keys.size())];
    const sim::Bytes data = input.Counted();
    // A successful derivation need not set this: CKM_TLS_KEY_AND_MAC_DERIVE returns its handles
    // through pReturnedKeyMaterial. The list then gets the invalid handle instead of an undefined
    // one.
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
    // 0 to 7 have cases of their own and 8 falls to the default, which generates a key: a byte of
    // 17 gives 17 % 9 = 8. An input that has ended encrypts.
    switch (input.Choose(9)) {
    case 0:
        Encrypt(session, mechanism, key, data);
        break;
    case 1:
        Decrypt(session, mechanism, key, data);
        break;
    case 2:
        Sign(session, mechanism, key, data);
        break;
    case 3:
        Verify(session, mechanism, key, data, input.Counted());
        break;
    case 4:
        Digest(session, mechanism, data);
        break;
    case 5: {
        std::vector<CK_ATTRIBUTE> attributes = ReadTemplate(input, arena);
        if (Functions().C_DeriveKey(session, &mechanism, key, attributes.data(),
                                    static_cast<CK_ULONG>(attributes.size()), &made) == CKR_OK)
            keys.push_back(made);
        break;
    }
    case 6: {
        // Chosen apart from the wrapping key, so a key may be asked to wrap itself.
        const CK_OBJECT_HANDLE wrapped = keys.empty() ? CK_INVALID_HANDLE : keys[input.Choose(keys.size())];
        CK_ULONG size = 0;
        if (Functions().C_WrapKey(session, &mechanism, key, wrapped, nullptr, &size) == CKR_OK) {
            // The extra byte keeps the pointer from being null when the size is 0, as a null
            // pointer would make the second call ask for the size again. `size` still states the
            // length without it.
            sim::Bytes output(size + 1);
            Functions().C_WrapKey(session, &mechanism, key, wrapped, output.data(), &size);
        }
        break;
    }
    case 7: {
        std::vector<CK_ATTRIBUTE> attributes = ReadTemplate(input, arena);
        // PKCS#11 declares the wrapped key as a pointer to non-const bytes, though it is an input.
        if (Functions().C_UnwrapKey(session, &mechanism, key, const_cast<CK_BYTE*>(data.data()),
                                    static_cast<CK_ULONG>(data.size()), attributes.data(),
                                    static_cast<CK_ULONG>(attributes.size()), &made) == CKR_OK)
            keys.push_back(made);
        break;
    }
    default: {
        std::vector<CK_ATTRIBUTE> attributes = ReadTemplate(input, arena);
        if (Functions().C_GenerateKey(session, &mechanism, attributes.data(), static_cast<CK_ULONG>(attributes.size()),
                                      &made) == CKR_OK)
            keys.push_back(made);
        break;
    }
    }
}

void Exercise(Input& input)
{
    const Run run(ChooseCard(input));
    const auto session = OpenChosenSession(run, input);
    if (!session)
        return;
    Handles keys = MakeKeys(*session);
    // Eight calls bound the time of a run. Once the input has ended, a call would read only zeros
    // and encrypt nothing with AES-ECB under the first key, so the loop stops; a call that meets
    // the end halfway still finishes on zeros.
    for (int calls = 0; calls < 8 && !input.AtEnd(); ++calls)
        Call(input, *session, keys);
}

} // namespace
} // namespace vk::fuzz

// libFuzzer calls this once, before the first input, so the settings stand before any run
// initialises the module.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sim::ApplySettings("quarn");
    sim::ApplySettings("store");
    return 0;
}

VK_FUZZ_TARGET(vk::fuzz::Exercise)
