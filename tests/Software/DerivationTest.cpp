/*
 * Checks the software derivation of TLS keys and of CKM_UEK_DERIVE against values worked out by
 * other libraries. TlsDerivation runs each of its tests twice, for TLS 1.0 and for the GOST
 * mechanisms; its helpers build the matching parameter structure, and Expected picks the matching
 * reference function. Derived keys are read back through the session, so most templates make them
 * extractable. The last test puts a judging driver under the same derivations to show that digests
 * are offered to the token before software does them.
 */
#include "SoftwareTest.h"
#include "Support/TestApplet.h"
#include "Tools/OpenSSLWrappers.h"

#include <openssl/kdf.h>

namespace vk::test {
namespace {

// OpenSSL's TLS 1.0 function.
Bytes Tls10Prf(ByteView secret, ByteView seed, size_t size)
{
    const OpenSSLWrapper context(EVP_PKEY_CTX_new_id(EVP_PKEY_TLS1_PRF, nullptr));
    Bytes out(size);
    // The steps depend on each other: the context must be initialised before it takes the digest,
    // secret and seed, and the derivation comes last. The chain stops at the first failure.
    // EVP_md5_sha1 selects the combination of MD5 and SHA-1 that TLS 1.0 prescribes.
    EXPECT_TRUE(EVP_PKEY_derive_init(context.Get()) == 1 &&
                EVP_PKEY_CTX_set_tls1_prf_md(context.Get(), EVP_md5_sha1()) == 1 &&
                EVP_PKEY_CTX_set1_tls1_prf_secret(context.Get(), secret.data(), static_cast<int>(secret.size())) == 1 &&
                EVP_PKEY_CTX_add1_tls1_prf_seed(context.Get(), seed.data(), static_cast<int>(seed.size())) == 1 &&
                EVP_PKEY_derive(context.Get(), out.data(), &size) == 1);
    return out;
}

// P_hash over libgcrypt's HMAC.
Bytes GostPrf(ByteView secret, ByteView seed, size_t size)
{
    Bytes out;
    // Starting from the seed, a becomes the HMAC of its former value in each round, and the HMAC
    // of a followed by the seed is appended. Each round adds 32 bytes, so 100 bytes take four
    // rounds, and the 128 bytes are cut to size.
    for (Bytes a = ToBytes(seed); out.size() < size;) {
        a = gcrypt::Mac(GCRY_MAC_HMAC_GOSTR3411_CP, secret, a);
        Append(out, gcrypt::Mac(GCRY_MAC_HMAC_GOSTR3411_CP, secret, Concat({a, seed})));
    }
    return Part(out, 0, size);
}

// The two randoms differ in length and content, so a derivation that swapped them or assumed 32
// bytes for both would not match.
const Bytes kClientRandom = Counting(32, 0x10);
const Bytes kServerRandom = Counting(28, 0x80);
// Holds pointers into the two arrays above and therefore has to stay below them, as the objects
// are initialised in the order in which they are written.
const CK_SSL3_RANDOM_DATA kRandoms{Ptr(kClientRandom), 32, Ptr(kServerRandom), 28};
const Template kSessionKey{{CKA_EXTRACTABLE, true}};
constexpr ByteView kDigestSet = OID::kGostR3411CryptoPro;

// The parameter tells whether the GOST mechanisms are meant.
class TlsDerivation : public SoftwareTest, public testing::WithParamInterface<bool>
{
protected:
    Bytes Expected(ByteView key, std::initializer_list<ByteView> seed, size_t size) const
    {
        // The pieces of the seed are joined in the order given, with the label first. Both
        // reference functions have the same signature, so the parameter can choose between them.
        return (GetParam() ? GostPrf : Tls10Prf)(key, Concat(seed), size);
    }

    Mechanism Prf(const CK_TLS_PRF_PARAMS& parameter) const
    {
        // The GOST structure wraps the plain one and adds the parameter set of the digest.
        if (GetParam())
            return {CKM_TLS_GOST_PRF, CK_TLS_GOST_PRF_PARAMS{parameter, Ptr(kDigestSet), Len(kDigestSet)}};
        return {CKM_TLS_PRF, parameter};
    }

    Mechanism Master(const CK_SSL3_RANDOM_DATA& randoms = kRandoms) const
    {
        // The GOST variant names no parameter set here, which is accepted; a null pointer with a
        // length other than zero is refused in a later test.
        if (GetParam())
            return {CKM_TLS_GOST_MASTER_KEY_DERIVE, CK_TLS_GOST_MASTER_KEY_DERIVE_PARAMS{randoms, nullptr, 0}};
        return {CKM_TLS_MASTER_KEY_DERIVE, CK_SSL3_MASTER_KEY_DERIVE_PARAMS{randoms, nullptr}};
    }

    Mechanism KeyMaterial(CK_SSL3_KEY_MAT_OUT* out, CK_ULONG ivBits = 0) const
    {
        return KeyMaterial(out, 160, 128, ivBits);
    }

    Mechanism KeyMaterial(CK_SSL3_KEY_MAT_OUT* out, CK_ULONG macBits, CK_ULONG keyBits, CK_ULONG ivBits) const
    {
        // The sizes are in bits, and CK_FALSE says that these are not export keys. The shorter
        // overload asks for 160 bits of MAC secret and a 128-bit key.
        const CK_SSL3_KEY_MAT_PARAMS parameter{macBits, keyBits, ivBits, CK_FALSE, kRandoms, out};
        if (GetParam())
            return {CKM_TLS_GOST_KEY_AND_MAC_DERIVE, CK_TLS_GOST_KEY_MAT_PARAMS{parameter, nullptr, 0}};
        return {CKM_TLS_KEY_AND_MAC_DERIVE, parameter};
    }

    CK_OBJECT_HANDLE Secret(ByteView value) const { return session.Create(SecretKey(CKK_GENERIC_SECRET, value)); }

    // 48 bytes, the length of a TLS master secret. The base key is made from this member, so it
    // must stay declared after it.
    const Bytes secret = Noise(48);
    const CK_OBJECT_HANDLE base = Secret(secret);
};

TEST_P(TlsDerivation, PseudoRandomOutputAgreesForSecretsAroundTheBlockSizes)
{
    const Bytes label = Text("client finished");
    const Bytes seed = Noise(36);
    // TLS 1.0 splits the secret into two halves that share the middle byte if the length is odd:
    // 33 bytes give two halves of 17. The longer secrets exceed an HMAC block and are hashed
    // first.
    for (const size_t secretSize : {1, 32, 33, 47, 128, 130}) {
        const CK_OBJECT_HANDLE key = Secret(Noise(secretSize));
        for (CK_ULONG size : {1, 100}) {
            Bytes out(size);
            const Mechanism mechanism = Prf({Ptr(seed), Len(seed), Ptr(label), Len(label), out.data(), &size});
            // The output goes into the caller's buffer and no key is made, hence the invalid
            // handle.
            EXPECT_EQ(session.Derive(mechanism, key, kSessionKey), CK_INVALID_HANDLE);
            // Noise returns the same bytes for the same size, so this is the secret of the key
            // above. The label comes before the seed in the calculation, although the structure
            // lists the seed first.
            EXPECT_EQ(out, Expected(Noise(secretSize), {label, seed}, out.size())) << secretSize;
        }
    }
}

TEST_P(TlsDerivation, MasterSecretIsAReadableGenericSecret)
{
    // The template asks for an AES key, but the result is a generic secret of 48 bytes all the
    // same, and it is extractable although the template does not say so.
    const CK_OBJECT_HANDLE key = session.Derive(Master(), base, {{CKA_SENSITIVE, false}, {CKA_KEY_TYPE, CKK_AES}});
    EXPECT_EQ(session.Get(key, CKA_VALUE), Expected(secret, {Text("master secret"), kClientRandom, kServerRandom}, 48));
    EXPECT_EQ(session.GetLong(key, CKA_VALUE_LEN), 48u);
    EXPECT_EQ(session.GetLong(key, CKA_KEY_TYPE), CKK_GENERIC_SECRET);
    EXPECT_TRUE(session.GetBool(key, CKA_EXTRACTABLE));
}

TEST_P(TlsDerivation, KeyBlockIsCutIntoFourKeysAndTwoIVs)
{
    Bytes clientIV(8);
    Bytes serverIV(8);
    CK_SSL3_KEY_MAT_OUT out{0, 0, 0, 0, clientIV.data(), serverIV.data()};
    session.Derive(KeyMaterial(&out, 64), base, kSessionKey);

    // Two MAC secrets of 20 bytes, two keys of 16 and two IVs of 8 make 88. The server's random
    // comes first here, the other way round than for the master secret.
    const Bytes block = Expected(secret, {Text("key expansion"), kServerRandom, kClientRandom}, 88);
    EXPECT_EQ(session.Get(out.hClientMacSecret, CKA_VALUE), Part(block, 0, 20));
    EXPECT_EQ(session.Get(out.hServerMacSecret, CKA_VALUE), Part(block, 20, 20));
    EXPECT_EQ(session.Get(out.hClientKey, CKA_VALUE), Part(block, 40, 16));
    EXPECT_EQ(session.Get(out.hServerKey, CKA_VALUE), Part(block, 56, 16));
    EXPECT_EQ(clientIV, Part(block, 72, 8));
    EXPECT_EQ(serverIV, Part(block, 80, 8));

    // The base key has 32 bytes instead of 48, which is refused whatever sizes are asked for.
    EXPECT_FAILS(CKR_KEY_SIZE_RANGE, session.Derive(KeyMaterial(&out), Secret(Noise(32)), kSessionKey));
    // The master secret is judged before the sizes asked of it.
    EXPECT_FAILS(CKR_KEY_SIZE_RANGE,
                 session.Derive(KeyMaterial(&out, 0xFFFFFFFF, 129, 4), Secret(Noise(32)), kSessionKey));
}

// HMAC with SHA-1, or with GOST R 34.11-94; AES-256 or GOST 28147-89; the block of AES, or of GOST 28147-89.
TEST_P(TlsDerivation, KeyMaterialIsBoundByWhatACipherSuiteCanUse)
{
    const CK_ULONG mac = GetParam() ? 256 : 160;
    const CK_ULONG iv = GetParam() ? 64 : 128;
    Bytes clientIV(iv / 8);
    Bytes serverIV(iv / 8);
    CK_SSL3_KEY_MAT_OUT out{0, 0, 0, 0, clientIV.data(), serverIV.data()};
    session.Derive(KeyMaterial(&out, mac, 256, iv), base, kSessionKey);
    // For TLS 1.0 this is 2 * (160 + 256 + 128) / 8 = 136 bytes. The server's key follows both MAC
    // secrets and the client's key, so it starts at 40 + 32 = 72, and the server's IV is the last
    // 16 bytes.
    const Bytes block =
        Expected(secret, {Text("key expansion"), kServerRandom, kClientRandom}, 2 * (mac + 256 + iv) / 8);
    EXPECT_EQ(session.Get(out.hServerKey, CKA_VALUE), Part(block, 2 * mac / 8 + 32, 32));
    EXPECT_EQ(serverIV, Part(block, block.size() - iv / 8, iv / 8));

    // One size in each row is out of bounds: above the largest allowed, not a whole number of
    // bytes, or so large that doubling it would overflow 32 bits.
    const CK_ULONG refused[][3] = {
        {mac + 8, 128, 0}, {160, 264, 0},        {160, 128, iv + 8},   {129, 128, 0},          {160, 127, 0},
        {160, 128, 4},     {0xFFFFFFFF, 128, 0}, {160, 0xFFFFFFFF, 0}, {160, 128, 0xFFFFFFFF},
    };
    const Handles before = session.Find();
    for (const auto& sizes : refused) {
        EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID,
                     session.Derive(KeyMaterial(&out, sizes[0], sizes[1], sizes[2]), base, kSessionKey))
            << sizes[0] << " " << sizes[1] << " " << sizes[2];
    }
    // Same handles as before, so no refused request left a part of its keys behind.
    EXPECT_EQ(session.Find(), before);
}

TEST_P(TlsDerivation, PseudoRandomOutputIsBounded)
{
    const Bytes seed = Noise(16);
    // One byte more than the largest output allowed, so that even the refused request for 1025
    // describes a real buffer.
    Bytes out(1025);
    CK_ULONG size = 1024;
    session.Derive(Prf({Ptr(seed), Len(seed), Ptr(seed), Len(seed), out.data(), &size}), base, kSessionKey);
    EXPECT_EQ(Part(out, 0, 1024), Expected(secret, {seed, seed}, 1024));

    for (const CK_ULONG refused : {CK_ULONG{1025}, CK_ULONG{0xFFFFFFFF}}) {
        // The mechanism refers to size by address, so the value has to be set before each
        // derivation.
        size = refused;
        EXPECT_FAILS(
            CKR_MECHANISM_PARAM_INVALID,
            session.Derive(Prf({Ptr(seed), Len(seed), Ptr(seed), Len(seed), out.data(), &size}), base, kSessionKey));
    }
}

TEST_P(TlsDerivation, TemplateCanProtectTheDerivedKeys)
{
    const CK_OBJECT_HANDLE sensitive = session.Derive(Master(), base, {{CKA_SENSITIVE, true}});
    EXPECT_FAILS(CKR_ATTRIBUTE_SENSITIVE, session.Get(sensitive, CKA_VALUE));

    CK_SSL3_KEY_MAT_OUT out{};
    session.Derive(KeyMaterial(&out), base, {{CKA_EXTRACTABLE, false}});
    EXPECT_FALSE(session.GetBool(out.hServerKey, CKA_EXTRACTABLE));
}

TEST_P(TlsDerivation, ProtectionOfTheBaseKeyOverridesTheTemplate)
{
    // The key is put on the token directly, with the two history attributes already set. The
    // template below asks for the opposite protection and must lose, or deriving would be a way to
    // read what the base key hides.
    token.AddObject(SecretKey(CKK_GENERIC_SECRET, secret)
                        .With({{CKA_TOKEN, true}, {CKA_ALWAYS_SENSITIVE, true}, {CKA_NEVER_EXTRACTABLE, true}}));
    CK_SSL3_KEY_MAT_OUT out{};
    session.Derive(KeyMaterial(&out), session.FindOne({{CKA_TOKEN, true}}),
                   {{CKA_SENSITIVE, false}, {CKA_EXTRACTABLE, true}});

    for (const CK_ATTRIBUTE_TYPE type : {CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
        EXPECT_TRUE(session.GetBool(out.hClientKey, type)) << type;
    EXPECT_FALSE(session.GetBool(out.hClientKey, CKA_EXTRACTABLE));
}

TEST_P(TlsDerivation, RefusedRequestsMakeNoKey)
{
    CK_BYTE buffer[8];
    CK_ULONG size = sizeof buffer;
    // Has a place for the client's IV only. That is a fault when 64 bits of IV are asked for, but
    // not when none are, which is why the same structure serves again further down.
    CK_SSL3_KEY_MAT_OUT oneIV{0, 0, 0, 0, buffer, nullptr};
    // In each of these a null pointer stands where data or a place for output is needed. The last
    // row gives a parameter set of 9 bytes without an address.
    const Mechanism missingPointers[] = {
        Prf({nullptr, 8, buffer, 8, buffer, &size}),
        Prf({buffer, 8, nullptr, 8, buffer, &size}),
        Prf({buffer, 8, buffer, 8, nullptr, &size}),
        Prf({buffer, 8, buffer, 8, buffer, nullptr}),
        Master({nullptr, 8, buffer, 8}),
        Master({buffer, 8, nullptr, 8}),
        KeyMaterial(nullptr),
        KeyMaterial(&oneIV, 64),
        {CKM_TLS_GOST_MASTER_KEY_DERIVE, CK_TLS_GOST_MASTER_KEY_DERIVE_PARAMS{kRandoms, nullptr, 9}},
    };
    for (const Mechanism& mechanism : missingPointers) {
        EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Derive(mechanism, base, kSessionKey))
            << &mechanism - missingPointers;
    }

    // With the user logged in, the refusal of a token key cannot be put down to a missing login;
    // it is CKA_TOKEN itself that these derivations do not accept.
    session.Login();
    for (const Mechanism& mechanism : {Master(), KeyMaterial(&oneIV)})
        EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, session.Derive(mechanism, base, kSessionKey.With({{CKA_TOKEN, true}})));

    const Mechanism diffieHellman{CKM_TLS_MASTER_KEY_DERIVE_DH, CK_SSL3_MASTER_KEY_DERIVE_PARAMS{kRandoms, nullptr}};
    EXPECT_FAILS(CKR_MECHANISM_INVALID, session.Derive(diffieHellman, base, kSessionKey));
    // The base key is the only object left, so none of the refusals made a key.
    EXPECT_EQ(session.Find(), Handles{base});
}

INSTANTIATE_TEST_SUITE_P(Both, TlsDerivation, testing::Bool(),
                         [](const auto& instance) { return instance.param ? "Gost" : "Tls10"; });

using UekDerivation = SoftwareTest;

Mechanism Uek(CK_BYTE* pData, CK_ULONG length)
{
    // Pointer and length are separate, so a test can pair a null pointer with zero, which is
    // accepted, or with 4, which is not.
    return {CKM_UEK_DERIVE, CK_UEK_DERIVE_PARAMS{pData, length, Ptr(kDigestSet), Len(kDigestSet)}};
}

TEST_F(UekDerivation, KeyIsTheDigestOfBaseKeyAndData)
{
    const Bytes value = Noise(32);
    const CK_OBJECT_HANDLE base = session.Create(GostKey(value));
    // The empty round covers a derivation without data, where the result is the digest of the base
    // key alone.
    for (Bytes data : {Bytes(), Noise(10)}) {
        const CK_OBJECT_HANDLE key =
            session.Derive(Uek(data.data(), Len(data)), base, kSessionKey.With({{CKA_KEY_TYPE, CKK_GOST28147}}));
        EXPECT_EQ(session.Get(key, CKA_VALUE), gcrypt::Digest(GCRY_MD_GOSTR3411_CP, Concat({value, data})));
        EXPECT_EQ(session.GetLong(key, CKA_VALUE_LEN), 32u);
        // The template asked for a GOST key; as with the master secret, the type is settled by the
        // mechanism.
        EXPECT_EQ(session.GetLong(key, CKA_KEY_TYPE), CKK_GENERIC_SECRET);
    }
}

TEST_F(UekDerivation, BadRequestsAreRefused)
{
    const CK_OBJECT_HANDLE base = session.Create(GostKey(Noise(32)));
    const CK_OBJECT_HANDLE shortKey = session.Create(SecretKey(CKK_AES, Noise(16)));
    session.Login();
    // 20 bytes do not make up the parameter structure, so they must be refused by their size
    // before any field is read.
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Derive({CKM_UEK_DERIVE, Bytes(20)}, base, kSessionKey));
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Derive(Uek(nullptr, 4), base, kSessionKey));
    // A null pointer of length zero is valid, so it is the 16-byte base key that fails here.
    EXPECT_FAILS(CKR_KEY_SIZE_RANGE, session.Derive(Uek(nullptr, 0), shortKey, kSessionKey));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, session.Derive(Uek(nullptr, 0), base, {{CKA_TOKEN, true}}));
}

// A token that is asked for every digest first, and fails unless it is given the caller's parameter set.
class ParameterSetJudge : public TestApplet
{
public:
    using TestApplet::TestApplet;

    Offer<std::unique_ptr<IDigestOperation>> CreateDigestOperation(const CK_MECHANISM& mechanism) override
    {
        m_pToken->Enter("CreateDigestOperation");
        // CKR_MECHANISM_INVALID declines the digest and lets software take over. Any other
        // parameter set raises a device error, which would make the whole derivation fail and so
        // be noticed by the test.
        Raise(Equal(ParameterBytes(mechanism), kDigestSet) ? CKR_MECHANISM_INVALID : CKR_DEVICE_ERROR);
    }
};

using DerivationOnToken = ModuleTest;

TEST_F(DerivationOnToken, EveryDigestIsOfferedToTheTokenWithItsParameterSet)
{
    TestToken& token = InsertTestToken();
    // The driver has to be chosen before Initialize, so that the module meets the token with this
    // one in place.
    token.UseDriver<ParameterSetJudge>();
    Initialize();
    const Session session;
    const CK_OBJECT_HANDLE base = session.Create(GostKey(Noise(32)));

    session.Derive(Uek(nullptr, 0), base, kSessionKey);
    EXPECT_EQ(token.Count("CreateDigestOperation"), 1u);

    CK_BYTE buffer[32] = {};
    CK_ULONG size = sizeof buffer;
    const CK_TLS_GOST_PRF_PARAMS oneBlock{{buffer, 8, buffer, 8, buffer, &size}, Ptr(kDigestSet), Len(kDigestSet)};
    session.Derive({CKM_TLS_GOST_PRF, oneBlock}, base, kSessionKey);
    // One digest came from the derivation above. The 32 bytes of output need two HMACs, one for
    // the chained value and one for the block, and each takes an inner and an outer digest: 1 + 2
    // * 2 = 5. The 32-byte secret fits the HMAC block, so it is not hashed itself.
    EXPECT_EQ(token.Count("CreateDigestOperation"), 5u);
}

} // namespace
} // namespace vk::test
