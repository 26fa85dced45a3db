/*
 * Tests the two GOST ways of wrapping a secret key. The plain one encrypts the key under another
 * GOST 28147 key and appends a MAC; its results are recomputed with libgcrypt. The transport one
 * agrees on a wrapping key between two GOST R 34.10-2001 pairs and packs the result into an ASN.1
 * structure; here a simulated token does the pair generation and key agreement with the OpenSSL
 * GOST engine, and the engine also opens and makes such structures itself. Counters and the object
 * list of that token show what each request cost and what it left behind.
 */
#include "Software/Gost28147.h"
#include "SoftwareTest.h"
#include "Support/LogCapture.h"
#include "Support/TestApplet.h"
#include "sim/Crypto.h"

#include <openssl/x509.h>

namespace vk::test {
namespace {

constexpr const char* kSBoxA = "1.2.643.2.2.31.1";
const Bytes kValue = Counting(32, 0xA0);
const Bytes kUkm = Counting(8, 1);
// Has no CKA_VALUE, because the value is what unwrapping has to supply.
const Template kUnwrapped = GostKey(kValue).Without(CKA_VALUE);

class GostKeyWrap : public SoftwareTest
{
protected:
    // Declared before wrappingKey, which is created from it; the tests also need the plain value
    // to compute what they expect.
    const Bytes wrappingValue = Noise(32);
    const CK_OBJECT_HANDLE wrappingKey = session.Create(GostKey(wrappingValue));
    const CK_OBJECT_HANDLE key = session.Create(GostKey(kValue));
    const Mechanism mechanism{CKM_GOST28147_KEY_WRAP, kUkm};
};

TEST_F(GostKeyWrap, IsTheEncryptedKeyAndItsMac)
{
    for (const Bytes& ukm : {kUkm, Bytes()}) {
        // 32 bytes of ECB ciphertext and then a 4-byte MAC of the plain key, 36 in all. The UKM is
        // the starting value of the MAC and has no part in the encryption.
        const Bytes expected =
            Concat({gcrypt::Encrypt(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, wrappingValue, {}, kValue, kSBoxA),
                    Part(gcrypt::Mac(GCRY_MAC_GOST28147_IMIT, wrappingValue, kValue, ukm, kSBoxA), 0, 4)});
        EXPECT_EQ(session.Wrap({CKM_GOST28147_KEY_WRAP, ukm}, wrappingKey, key), expected);

        const CK_OBJECT_HANDLE copy = session.Unwrap({CKM_GOST28147_KEY_WRAP, ukm}, wrappingKey, expected, kUnwrapped);
        EXPECT_EQ(session.Get(copy, CKA_VALUE), kValue);
        // An unwrapped key was not generated on this token, whatever the origin of the key that
        // was wrapped.
        EXPECT_FALSE(session.GetBool(copy, CKA_LOCAL));
    }
}

TEST_F(GostKeyWrap, ShortBufferLearnsTheSize)
{
    // One byte less than the 36 that the ciphertext and the MAC need.
    Bytes out(35);
    CK_ULONG length = 35;
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, C_WrapKey(session, mechanism.Get(), wrappingKey, key, out.data(), &length));
    EXPECT_EQ(length, 36u);
}

TEST_F(GostKeyWrap, BadRequestsAreRefused)
{
    const CK_OBJECT_HANDLE aes = session.Create(SecretKey(CKK_AES, Noise(32)));
    const Bytes wrapped = session.Wrap(mechanism, wrappingKey, key);
    session.Login();

    EXPECT_FAILS(CKR_WRAPPING_KEY_TYPE_INCONSISTENT, session.Wrap(mechanism, aes, key));
    EXPECT_FAILS(CKR_KEY_NOT_WRAPPABLE, session.Wrap(mechanism, wrappingKey, aes));
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Wrap({CKM_GOST28147_KEY_WRAP, Noise(7)}, wrappingKey, key));
    EXPECT_FAILS(CKR_WRAPPING_KEY_TYPE_INCONSISTENT, session.Unwrap(mechanism, aes, wrapped, kUnwrapped));
    EXPECT_FAILS(CKR_WRAPPING_KEY_SIZE_RANGE, session.Unwrap(mechanism, wrappingKey, Part(wrapped, 0, 35), kUnwrapped));
    // The key was wrapped with a UKM, and without one the MAC starts from another value.
    // Decryption itself succeeds, so it is the comparison of the MACs that fails.
    EXPECT_FAILS(CKR_SIGNATURE_INVALID, session.Unwrap(CKM_GOST28147_KEY_WRAP, wrappingKey, wrapped, kUnwrapped));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT,
                 session.Unwrap(mechanism, wrappingKey, wrapped, kUnwrapped.With({{CKA_TOKEN, true}})));
    // Listed with the wrapping flags, the plain cipher still wraps and unwraps nothing.
    EXPECT_FAILS(CKR_MECHANISM_INVALID, session.Wrap(CKM_GOST28147_ECB, wrappingKey, key));
    // 32 bytes are whole cipher blocks, so the length can't be the reason for the refusal.
    EXPECT_FAILS(CKR_MECHANISM_INVALID,
                 session.Unwrap(CKM_GOST28147_ECB, wrappingKey, Part(wrapped, 4, 32), kUnwrapped));
}

// A token that makes GOST R 34.10-2001 pairs and agrees on keys, with the engine. Both keys of a pair carry the
// public value as their CKA_ID.
class AgreeingToken : public TestApplet
{
public:
    using TestApplet::TestApplet;

    // Engine keys by public value. The objects on the token hold no private value, so DeriveKey
    // comes here with their CKA_ID. The map is static and outlives a single token, which is why
    // the fixture's destructor empties it.
    static inline std::map<Bytes, sim::Key> pairs;

    KeyPair GenerateKeyPair(const CK_MECHANISM& /*mechanism*/, const AttributeList& publicTemplate,
                            const AttributeList& privateTemplate) override
    {
        // The tests count calls under this name to see whether an ephemeral pair was made.
        m_pToken->Enter("GenerateKeyPair");
        const sim::KeyContext context(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, sim::GostEngine()));
        EVP_PKEY* generated = nullptr;
        sim::Check(EVP_PKEY_keygen_init(context.get()));
        sim::Check(EVP_PKEY_CTX_ctrl_str(context.get(), "paramset", "XA"));
        sim::Check(EVP_PKEY_keygen(context.get(), &generated));

        // The first call only measures. The second one writes and moves the pointer it is given
        // past the end, hence the separate variable.
        Bytes info(static_cast<size_t>(i2d_PUBKEY(generated, nullptr)));
        uint8_t* end = info.data();
        i2d_PUBKEY(generated, &end);
        // The encoded public key ends with the two 32-byte coordinates of the point, which are the
        // raw value that a key object carries.
        const Bytes value = ToBytes(ByteView(info).last(64));
        // The map takes ownership of the key here, before the objects that refer to it are stored.
        pairs[value].reset(generated);

        const auto store = [&](AttributeList key, const Template& own) {
            key.Merge(own.With({{CKA_KEY_TYPE, CKK_GOSTR3410}, {CKA_ID, value}}).ToList());
            return CreateObject(key);
        };
        return {store(publicTemplate, {{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_VALUE, value}}),
                store(privateTemplate, {{CKA_CLASS, CKO_PRIVATE_KEY}})};
    }

    Offer<ObjectPtr> DeriveKey(const CK_MECHANISM& mechanism, const ObjectPtr& baseKey,
                               const AttributeList& keyTemplate, const KeyCreator& /*keyCreator*/) override
    {
        m_pToken->Enter("DeriveKey");
        const auto parameter = GetParameter<CK_GOSTR3410_DERIVE_PARAMS>(mechanism);
        // The module has to ask for the diversified key and for a session object; a token object
        // would outlast the wrapping.
        EXPECT_TRUE(parameter.kdf == CKD_CPDIVERSIFY_KDF);
        EXPECT_TRUE(keyTemplate.HasAttributeBool(CKA_TOKEN, false));

        // Puts a header before the raw point so that OpenSSL can parse it. The lengths are fixed
        // for a point of 64 bytes: 30 bytes of algorithm and 69 of bit string make the 0x63 = 99
        // of the outer sequence.
        const Bytes info =
            Concat({Hex("3063 301C 0606 2A8503020213 3012 0607 2A850302022400 0607 2A850302021E01"),
                    Hex("0343 00 0440"), ParameterBytes(parameter.pPublicData, parameter.ulPublicDataLen)});
        const uint8_t* next = info.data();
        const sim::Key peer(d2i_PUBKEY(nullptr, &next, static_cast<long>(info.size())));
        // Parsing gives null for a point of another size or one it can't accept, and this turns
        // that into an error code.
        Require(peer && parameter.ulUKMLen == 8, CKR_MECHANISM_PARAM_INVALID);

        const sim::KeyContext context(EVP_PKEY_CTX_new(pairs.at(baseKey->GetAttribute(CKA_ID)).get(), nullptr));
        Bytes shared(32);
        size_t size = shared.size();
        sim::Check(EVP_PKEY_derive_init(context.get()));
        sim::Check(EVP_PKEY_CTX_ctrl(context.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, parameter.pUKM));
        sim::Check(EVP_PKEY_derive_set_peer(context.get(), peer.get()));
        sim::Check(EVP_PKEY_derive(context.get(), shared.data(), &size));

        AttributeList key = keyTemplate;
        key.SetAttributeLong(CKA_KEY_TYPE, CKK_GOST28147);
        // The UKM is used twice, in the agreement above and again here, where it diversifies the
        // agreed secret into the key that does the wrapping.
        key.SetAttribute(CKA_VALUE, Gost28147::Diversify(kGost28147SBoxCryptoProA, shared, {parameter.pUKM, 8}));
        return std::make_shared<AppletObject>(key);
    }
};

class GostKeyTransport : public ModuleTest
{
protected:
    ~GostKeyTransport() override { AgreeingToken::pairs.clear(); }

    Session Open()
    {
        // The driver has to be in place before Initialize and before the user session that
        // follows.
        token.UseDriver<AgreeingToken>();
        Initialize();
        return Session::AsUser();
    }

    // Both keys are token objects, so each call adds two to what token.Objects() lists.
    KeyHandles NewPair() const
    {
        const Template common{{CKA_TOKEN, true}, {CKA_WRAP, true}, {CKA_UNWRAP, true}};
        const Template domain{{CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProXchA},
                              {CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro}};
        return session.GenerateKeyPair(CKM_GOSTR3410_KEY_PAIR_GEN, common.With(domain), common);
    }

    // Without otherKey the sender is an ephemeral pair, and without ukm a random one is used. The
    // structure holds bare pointers to ukm and paramSet, so both must live until the mechanism has
    // been used; a temporary in the same full expression does.
    static Mechanism Transport(CK_OBJECT_HANDLE otherKey = CK_INVALID_HANDLE, ByteView ukm = {}, ByteView paramSet = {})
    {
        return {CKM_GOSTR3410_KEY_WRAP,
                CK_GOSTR3410_KEY_WRAP_PARAMS{const_cast<CK_BYTE*>(paramSet.data()), Len(paramSet),
                                             const_cast<CK_BYTE*>(ukm.data()), Len(ukm), otherKey}};
    }

    Bytes UnwrappedValue(const Mechanism& mechanism, ByteView wrapped) const
    {
        return session.Get(session.Unwrap(mechanism, recipient.privateKey, wrapped, kUnwrapped), CKA_VALUE);
    }

    // The engine's own key transport, to or with the recipient's key.
    Bytes ByEngine(decltype(EVP_PKEY_encrypt_init) init, decltype(EVP_PKEY_encrypt) run, ByteView in) const
    {
        // The map holds the complete pair, so this one key serves the engine both to encrypt to
        // the recipient and to decrypt as the recipient.
        EVP_PKEY* pair = AgreeingToken::pairs.at(session.Get(recipient.publicKey, CKA_ID)).get();
        const sim::KeyContext context(EVP_PKEY_CTX_new(pair, nullptr));
        Bytes out(256);
        size_t size = out.size();
        sim::Check(init(context.get()));
        sim::Check(run(context.get(), out.data(), &size, in.data(), in.size()));
        return Part(out, 0, size);
    }

    // The order of these members matters: Open uses the token, and the recipient's pair and the
    // key are made through the session.
    TestToken& token = InsertTestToken();
    const Session session = Open();
    const KeyHandles recipient = NewPair();
    const CK_OBJECT_HANDLE key = session.Create(GostKey(kValue));
};

TEST_F(GostKeyTransport, EngineOpensWhatAnEphemeralPairWrapped)
{
    const Bytes wrapped = session.Wrap(Transport(), recipient.publicKey, key);

    // 3 bytes of outer header and 0xA4 = 164 of content. The encrypted key starts at 7, the MAC at
    // 41, the parameter set at 47, the ephemeral public key's element at 56 and the UKM at 159.
    ASSERT_EQ(wrapped.size(), 167u);
    EXPECT_EQ(Part(wrapped, 0, 7), Hex("30 81 A4 30 28 04 20"));
    EXPECT_EQ(ByEngine(EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, wrapped), kValue);
    // Just the recipient's pair: the ephemeral one must be gone once the wrap is done.
    EXPECT_EQ(token.Objects().size(), 2u);
    EXPECT_NE(Part(session.Wrap(Transport(), recipient.publicKey, key), 159, 8), Part(wrapped, 159, 8)) << "the UKM";
}

TEST_F(GostKeyTransport, OpensWhatTheEngineWrappedWithoutBeingToldTheSender)
{
    const Bytes wrapped = ByEngine(EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, kValue);
    EXPECT_EQ(UnwrappedValue(Transport(), wrapped), kValue);
    // The structure brings its own ephemeral key, and that one counts even when the caller names
    // an unrelated sender.
    EXPECT_EQ(UnwrappedValue(Transport(NewPair().publicKey), wrapped), kValue);
}

TEST_F(GostKeyTransport, SendersOwnKeyStaysOutOfTheStructure)
{
    const KeyHandles sender = NewPair();
    const Bytes wrapped = session.Wrap(Transport(sender.privateKey, kUkm), recipient.publicKey, key);

    // With no public key inside, the content is 42 bytes of encrypted key and MAC and 21 of
    // parameters, together 0x3F = 63. The 32 encrypted bytes and the MAC are taken from the result
    // itself; the unwrapping below is what proves them.
    EXPECT_EQ(wrapped, Concat({Hex("303F 3028 0420"), Part(wrapped, 6, 32), Hex("0404"), Part(wrapped, 40, 4),
                               Hex("A013"), OID::kGost28147CryptoProA, Hex("0408"), kUkm}));
    EXPECT_EQ(UnwrappedValue(Transport(sender.publicKey), wrapped), kValue);
    EXPECT_EQ(UnwrappedValue(Transport(sender.publicKey, kUkm), wrapped), kValue);
    // A UKM from the caller is compared with the one in the structure and not used in its place.
    EXPECT_FAILS(CKR_WRAPPED_KEY_INVALID, UnwrappedValue(Transport(sender.publicKey, Noise(8)), wrapped));
    // The wrong sender leads to another agreed key, which shows only when the MAC is checked. With
    // no sender at all, as in the next line, there is nothing to agree with.
    EXPECT_FAILS(CKR_SIGNATURE_INVALID, UnwrappedValue(Transport(recipient.publicKey), wrapped));
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, UnwrappedValue(Transport(), wrapped));

    // Inserts an optional 4-byte element between the encrypted key and the MAC, which raises both
    // sequence lengths by four, 0x3F to 0x43 and 0x28 to 0x2C. The reader has to step over it.
    const Bytes withMaskKey = Concat({Hex("3043 302C"), Part(wrapped, 4, 34), Hex("8002 0000"), Part(wrapped, 38, 27)});
    EXPECT_EQ(UnwrappedValue(Transport(sender.publicKey), withMaskKey), kValue);
}

TEST_F(GostKeyTransport, ParameterSetComesFromTheCallerOrTheKey)
{
    constexpr ByteView kSetZ = "06 07 2A 85 03 07 01 02 05 01 01"_hex;
    token.AddObject(GostKey(kValue, kSetZ).With({{CKA_TOKEN, true}}));
    const CK_OBJECT_HANDLE keyOfSetZ = session.FindOne({{CKA_GOST28147_PARAMS, kSetZ}});
    // With no set from the caller the key's own would have to go into the structure, and set Z is
    // not accepted there.
    EXPECT_FAILS(CKR_KEY_NOT_WRAPPABLE, session.Wrap(Transport(), recipient.publicKey, keyOfSetZ));

    const Bytes wrapped = session.Wrap(Transport(0, {}, OID::kGost28147CryptoProB), recipient.publicKey, keyOfSetZ);
    EXPECT_EQ(Part(wrapped, 47, 9), ToBytes(OID::kGost28147CryptoProB));
    EXPECT_EQ(UnwrappedValue(Transport(), wrapped), kValue);
}

TEST_F(GostKeyTransport, SizeQueryGivesTheBoundWithoutTouchingTheToken)
{
    // Upper bounds, not exact sizes: the finished structures in the tests above have 167 and 65
    // bytes.
    const std::pair<CK_OBJECT_HANDLE, CK_ULONG> bounds[] = {{CK_INVALID_HANDLE, 168}, {recipient.privateKey, 70}};
    for (const auto& [sender, bound] : bounds) {
        CK_ULONG length = 0;
        EXPECT_RV(CKR_OK, C_WrapKey(session, Transport(sender).Get(), recipient.publicKey, key, nullptr, &length));
        EXPECT_EQ(length, bound);

        // The decrement makes the buffer and the length passed with it one less than the bound.
        // For the ephemeral case that is 167 bytes, which the result would just fit, yet the call
        // is refused, because the bound is checked before anything is generated.
        Bytes out(--length);
        EXPECT_RV(CKR_BUFFER_TOO_SMALL,
                  C_WrapKey(session, Transport(sender).Get(), recipient.publicKey, key, out.data(), &length));
        EXPECT_EQ(length, bound);
    }
    // The one pair is the recipient's, made by the fixture.
    EXPECT_EQ(token.Count("GenerateKeyPair"), 1u);
    EXPECT_EQ(token.Count("DeriveKey"), 0u);
}

TEST_F(GostKeyTransport, FailedWrapLeavesNoEphemeralKeyOnTheToken)
{
    token.FailNext("DeriveKey", CKR_DEVICE_MEMORY);
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Wrap(Transport(), recipient.publicKey, key));
    // The second pair is the ephemeral one, so the failure came after it was made and its two
    // objects had to be removed again.
    EXPECT_EQ(token.Count("GenerateKeyPair"), 2u);
    EXPECT_EQ(token.Objects().size(), 2u);
}

TEST_F(GostKeyTransport, BadRequestsAreRefused)
{
    // A null pointer with a length other than zero, which must be caught before it is read.
    const Mechanism nullUkm{CKM_GOSTR3410_KEY_WRAP, CK_GOSTR3410_KEY_WRAP_PARAMS{nullptr, 0, nullptr, 8, 0}};
    const Mechanism nullParamSet{CKM_GOSTR3410_KEY_WRAP, CK_GOSTR3410_KEY_WRAP_PARAMS{nullptr, 9, nullptr, 0, 0}};
    for (const Mechanism& mechanism : {nullUkm, nullParamSet, Transport(0, ByteView(kUkm).first(7))})
        EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Wrap(mechanism, recipient.publicKey, key));
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID,
                 UnwrappedValue(nullUkm, session.Wrap(Transport(), recipient.publicKey, key)));
    // The transport needs the recipient's public key as the wrapping key, and here it gets a
    // secret key.
    EXPECT_FAILS(CKR_WRAPPING_KEY_TYPE_INCONSISTENT, session.Wrap(Transport(recipient.privateKey), key, key));
}

TEST_F(GostKeyTransport, DamagedStructuresAreRefusedBeforeTheTokenIsAsked)
{
    const Bytes good = session.Wrap(Transport(), recipient.publicKey, key);
    const struct
    {
        // Offset into the structure of 167 bytes that an ephemeral pair gives. Most of the bytes
        // hit are lengths. At 46 the true value is 0x78, so 0x79 reaches one byte past the end; at
        // 4, 0x23 = 35 covers the 34 bytes of the encrypted key and one more; at 57, 0x3F = 63 is
        // less than a point, and 0x6A is 7 more than the true 0x63.
        size_t position;
        uint8_t byte;
        CK_RV result;
        const char* logLine;
    } damages[] = {
        {0, 0x31, CKR_WRAPPED_KEY_INVALID, "ASN.1 bad tag value met"},
        {1, 0xA5, CKR_WRAPPED_KEY_LEN_RANGE, "Sequence size doesn't match"},
        {2, 0xA5, CKR_WRAPPED_KEY_LEN_RANGE, "Sequence size doesn't match"},
        {4, 0xFF, CKR_ARGUMENTS_BAD, "Out_of_range"},  // the encrypted key's sequence
        {4, 0x23, CKR_ARGUMENTS_BAD, "Out_of_range"},  // the same, without room for a MAC
        {46, 0x79, CKR_ARGUMENTS_BAD, "Out_of_range"}, // the transport parameters
        {48, 0x7F, CKR_ARGUMENTS_BAD, "Out_of_range"}, // the parameter set
        {56, 0xA1, CKR_WRAPPED_KEY_INVALID, "at postition: 00000038"},
        {57, 0x3F, CKR_ARGUMENTS_BAD, "Out_of_range"}, // the ephemeral key, too short
        {57, 0x6A, CKR_ARGUMENTS_BAD, "Out_of_range"}, // the same, reaching into the UKM
    };
    for (const auto& damage : damages) {
        Bytes damaged = good;
        damaged[damage.position] = damage.byte;
        // A new capture for each damage, so that a line logged for an earlier one can't satisfy
        // the check.
        const LogCapture log;
        EXPECT_FAILS(damage.result, UnwrappedValue(Transport(), damaged)) << damage.position;
        EXPECT_TRUE(log.Contains(damage.logLine)) << damage.position;
    }
    // 0x39 is 57, so the outer length is right, and the refusal is for a structure too short to
    // hold the parts it needs.
    EXPECT_FAILS(CKR_WRAPPED_KEY_LEN_RANGE, UnwrappedValue(Transport(), Concat({Hex("30 39"), Bytes(57)})));
    // The one derivation belongs to the wrap that made the good structure; none of the damaged
    // ones got that far.
    EXPECT_EQ(token.Count("DeriveKey"), 1u);
}

} // namespace
} // namespace vk::test
