// One scenario for each kind of token at the log's highest level, through all the secrets that the token handles.
// None of them may reach the log in any form in which it prints bytes.
#include "Support/LogCapture.h"
#include "Tokens/TokenKinds.h"
#include "Tools/OID.h"
#include "sim/Gost.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cctype>

namespace vk::test {
namespace {

// Distinctive, so that finding one cannot be chance.
constexpr std::string_view kFirstSoPin = "Hq3Tn8Wx5Rb";
constexpr std::string_view kSecondSoPin = "Jd6Yc2Pv9Kt";
constexpr std::string_view kFirstUserPin = "Mz4Gk7Sd2Qf";
constexpr std::string_view kSecondUserPin = "Bw8Nr3Ly6Xh";
constexpr std::string_view kThirdUserPin = "Fp5Ck9Vt4Zm";
constexpr std::string_view kWrongPin = "Ut2Hb6Jn8Ds";
constexpr std::string_view kPuk = "Ea7Wq3Ro5Yk";
constexpr std::string_view kSignaturePin = "Gt9Lm4Xc8Vb";
constexpr std::string_view kFirstContent = "private, first: Ox3Rf8Kw1Sj";
constexpr std::string_view kSecondContent = "private, second: Iy5Dn2Te7Ua";
constexpr std::string_view kPublicContent = "public: Ac4Pz9Mh6Wq";
// A multiple of the block sizes of AES and GOST 28147-89.
constexpr std::string_view kPlainText = "deciphered on the way: Nv7Ke3Qb.";
static_assert(kPlainText.size() % 16 == 0);

struct Secret
{
    std::string name;
    Bytes value;
};

std::string Compact(std::string text)
{
    std::erase_if(text, [](unsigned char c) { return std::isspace(c) != 0; });
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The parts of a secret that the log would show if it showed the secret: all of a short one, and every eighth
// byte on of a long one, which may have crossed commands in pieces.
std::vector<ByteView> Parts(ByteView secret)
{
    constexpr size_t kPart = 8;
    if (secret.size() <= 2 * kPart)
        return {secret};
    std::vector<ByteView> parts;
    for (size_t offset = 0; offset + kPart <= secret.size(); offset += kPart)
        parts.push_back(secret.subspan(offset, kPart));
    parts.push_back(secret.last(kPart));
    return parts;
}

class TokenSecrets : public ModuleTest, public testing::WithParamInterface<const TokenKind*>
{
public:
    const TokenKind& kind = *GetParam();
    const std::shared_ptr<sim::Card> card = kind.MakeCard();
    const Token token;

    TokenSecrets()
    {
        Initialize();
        Insert(card);
        for (const std::string_view pin :
             {kFirstSoPin, kSecondSoPin, kFirstUserPin, kSecondUserPin, kThirdUserPin, kWrongPin, kPuk, kSignaturePin})
            Keep("PIN " + std::string(pin), Text(pin));
        for (const std::string_view content : {kFirstContent, kSecondContent, kPlainText})
            Keep(std::string(content), Text(content));
    }

    void Keep(std::string name, ByteView value) { m_Secrets.push_back({std::move(name), ToBytes(value)}); }

    void ExpectNoneIn(const LogCapture& log) const
    {
        const std::string text = log.Text();
        const std::string compact = Compact(text);
        ASSERT_NE(compact.find("C-APDU(LEN:005):"), std::string::npos) << "the log dumps no commands";
        for (const Secret& secret : m_Secrets) {
            for (const ByteView part : Parts(secret.value)) {
                EXPECT_EQ(compact.find(ToHex(part)), std::string::npos) << secret.name << ": " << ToHex(part);
                // Shorter ones could be found by chance among the numbers of the log.
                if (part.size() >= 8) {
                    EXPECT_EQ(text.find(AsText(part)), std::string::npos) << secret.name << " in plain text";
                }
            }
        }
    }

private:
    std::vector<Secret> m_Secrets;
};

// What the tokens with keys do with them; they leave the user logged in.
using KeyScenario = void (*)(TokenSecrets& test, const Session& session, std::string_view userPin);

Template SecretKey(CK_KEY_TYPE type, ByteView value)
{
    return {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, type}, {CKA_TOKEN, true},
            {CKA_PRIVATE, true},         {CKA_DECRYPT, true},  {CKA_VALUE, value}};
}

Bytes Parameter(const sim::Key& key, const char* name, size_t size)
{
    BIGNUM* number = nullptr;
    sim::Check(EVP_PKEY_get_bn_param(key.get(), name, &number));
    const sim::BigNum owned(number);
    return ToBytes(sim::FromBigNum(owned.get(), size));
}

void QuarnKeys(TokenSecrets& test, const Session& session, std::string_view /*userPin*/)
{
    const Bytes hash = Counting(32, 0x30);

    // A secret key imported and one generated on the host; the host deciphers with the first.
    const Bytes aes = ToBytes(sim::Random(32));
    test.Keep("imported AES key", aes);
    const Bytes iv = ToBytes(sim::Random(16));
    const Bytes cipherText = ToBytes(sim::Encrypt("aes-256-cbc", aes, iv, Text(kPlainText)));
    const CK_OBJECT_HANDLE imported = session.Create(SecretKey(CKK_AES, aes));
    EXPECT_EQ(session.Decrypt({CKM_AES_CBC, iv}, imported, cipherText), Text(kPlainText));
    const CK_OBJECT_HANDLE generated = session.GenerateKey(
        CKM_AES_KEY_GEN, {{CKA_TOKEN, true}, {CKA_VALUE_LEN, 32}, {CKA_SENSITIVE, false}, {CKA_EXTRACTABLE, true}});
    test.Keep("generated AES key", session.Get(generated, CKA_VALUE));

    // An RSA key pair imported, with which the card deciphers and signs.
    const sim::Key rsa(EVP_RSA_gen(1024));
    const struct
    {
        CK_ATTRIBUTE_TYPE type;
        const char* name;
        size_t size;
    } parts[] = {
        {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D, 128},  {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1, 64},
        {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2, 64},      {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1, 64},
        {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2, 64}, {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64},
    };
    Template privateKey{{CKA_CLASS, CKO_PRIVATE_KEY},
                        {CKA_KEY_TYPE, CKK_RSA},
                        {CKA_TOKEN, true},
                        {CKA_PRIVATE, true},
                        {CKA_DECRYPT, true},
                        {CKA_SIGN, true},
                        {CKA_MODULUS, Parameter(rsa, OSSL_PKEY_PARAM_RSA_N, 128)},
                        {CKA_PUBLIC_EXPONENT, Parameter(rsa, OSSL_PKEY_PARAM_RSA_E, 0)}};
    for (const auto& part : parts) {
        const Bytes value = Parameter(rsa, part.name, part.size);
        test.Keep(part.name, value);
        privateKey = privateKey.With({{part.type, value}});
    }
    const CK_OBJECT_HANDLE rsaKey = session.Create(privateKey);
    const sim::KeyContext encryption(EVP_PKEY_CTX_new(rsa.get(), nullptr));
    sim::Check(EVP_PKEY_encrypt_init(encryption.get()));
    sim::Check(EVP_PKEY_CTX_set_rsa_padding(encryption.get(), RSA_PKCS1_PADDING));
    Bytes rsaCipherText(128);
    size_t size = rsaCipherText.size();
    sim::Check(EVP_PKEY_encrypt(encryption.get(), rsaCipherText.data(), &size, Ptr(kPlainText), Len(kPlainText)));
    EXPECT_EQ(session.Decrypt(CKM_RSA_PKCS, rsaKey, rsaCipherText), Text(kPlainText));
    session.Sign(CKM_SHA256_RSA_PKCS, rsaKey, hash);

    // A generated EC key pair signs.
    const KeyHandles pair = test.kind.GenerateKeyPair(session, "generated");
    EXPECT_TRUE(test.kind.Verifies(session, pair.publicKey, hash, test.kind.Sign(session, pair.privateKey, hash)));
}

void Fx1Keys(TokenSecrets& test, const Session& session, std::string_view /*userPin*/)
{
    const Bytes hash = Counting(32, 0x30);
    const KeyHandles pair = test.kind.GenerateKeyPair(session, "generated");
    EXPECT_TRUE(test.kind.Verifies(session, pair.publicKey, hash, test.kind.Sign(session, pair.privateKey, hash)));

    // The card agrees on a key, which it keeps or hands out.
    const Bytes peer = session.Get(pair.publicKey, CKA_VALUE);
    const Bytes ukm = Counting(8, 1);
    for (const bool onToken : {true, false}) {
        const Mechanism agreement{CKM_GOSTR3410_DERIVE, CK_GOSTR3410_DERIVE_PARAMS{CKD_CPDIVERSIFY_KDF, Ptr(peer),
                                                                                   Len(peer), Ptr(ukm), Len(ukm)}};
        const CK_OBJECT_HANDLE key =
            session.Derive(agreement, pair.privateKey,
                           {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GOST28147}, {CKA_TOKEN, onToken}});
        test.Keep(onToken ? "derived key on the token" : "derived key", session.Get(key, CKA_VALUE));
    }
}

void Fx2Keys(TokenSecrets& test, const Session& session, std::string_view userPin)
{
    const Bytes hash = Counting(32, 0x30);

    // The SO imports a secret key and the sender's public key, generates a secret key and sets the PUK.
    session.Logout();
    session.Login(CKU_SO, kSecondSoPin);
    const Bytes imported = ToBytes(sim::Random(32));
    test.Keep("imported GOST key", imported);
    session.Create(SecretKey(CKK_GOST28147, imported).With({{CKA_GOST28147_PARAMS, OID::kGost28147CryptoProA}}));
    session.GenerateKey(CKM_GOST28147_KEY_GEN,
                        {{CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_GOST28147_PARAMS, OID::kGost28147CryptoProA}});
    const sim::gost::KeyPair sender = sim::gost::MakeKeyPair(sim::gost::Curve::A);
    test.Keep("sender's private key", sender.secret);
    const CK_OBJECT_HANDLE senderKey = session.Create({{CKA_CLASS, CKO_PUBLIC_KEY},
                                                       {CKA_KEY_TYPE, CKK_GOSTR3410},
                                                       {CKA_TOKEN, true},
                                                       {CKA_WRAP, true},
                                                       {CKA_UNWRAP, true},
                                                       {CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProA},
                                                       {CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro},
                                                       {CKA_VALUE, sim::gost::ReverseHalves(sender.point)}});
    test.token.ControlRecord(VK_CTRL_FX2_SET_PUK, PukInfo{nullptr, 0, Ptr(kPuk), Len(kPuk)});
    session.Logout();

    // The PUK restores a try; the user receives a PUK of the card's own.
    EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_USER, kWrongPin));
    session.Login(CKU_VK_USER4, kPuk);
    session.Login(CKU_USER, userPin);
    Bytes madePuk(16);
    PukInfo request{nullptr, 0, madePuk.data(), Len(madePuk)};
    test.token.ControlRecord(VK_CTRL_FX2_SET_PUK, request);
    madePuk.resize(request.ulNewLen);
    test.Keep("PUK made by the card", madePuk);

    // A pair signs, one of them only with the signature PIN.
    const KeyHandles pair = session.GenerateKeyPair(
        CKM_GOSTR3410_KEY_PAIR_GEN,
        {{CKA_TOKEN, true},
         {CKA_VERIFY, true},
         {CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProA},
         {CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro}},
        {{CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_SIGN, true}, {CKA_UNWRAP, true}, {CKA_DERIVE, true}});
    EXPECT_TRUE(test.kind.Verifies(session, pair.publicKey, hash, test.kind.Sign(session, pair.privateKey, hash)));
    test.token.ControlRecord(VK_CTRL_FX2_UNBLOCK_PIN, PukInfo{nullptr, 0, Ptr(kSignaturePin), Len(kSignaturePin)});
    const KeyHandles guarded = session.GenerateKeyPair(
        CKM_GOSTR3410_KEY_PAIR_GEN,
        {{CKA_TOKEN, true},
         {CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProA},
         {CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro}},
        {{CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_SIGN, true}, {CKA_ALWAYS_AUTHENTICATE, true}});
    session.Login(CKU_CONTEXT_SPECIFIC, kSignaturePin);
    test.kind.Sign(session, guarded.privateKey, hash);

    // The card unwraps a session key from the sender, and deciphers with it.
    const Bytes sessionKey = ToBytes(sim::Random(32));
    test.Keep("session key", sessionKey);
    const Bytes ukm = Counting(8, 1);
    const Bytes kek = ToBytes(sim::gost::Agree(sim::gost::Curve::A, sim::gost::Edition::R2001, sender.secret,
                                               sim::gost::ReverseHalves(session.Get(pair.publicKey, CKA_VALUE)), ukm));
    test.Keep("key encryption key", kek);
    const Mechanism transport{CKM_GOSTR3410_KEY_WRAP,
                              CK_GOSTR3410_KEY_WRAP_PARAMS{nullptr, 0, nullptr, 0, pair.privateKey}};
    const CK_OBJECT_HANDLE unwrapped =
        session.Unwrap(transport, senderKey, sim::gost::WrapKey(sim::gost::SBox::Z, kek, ukm, sessionKey),
                       {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GOST28147}});
    const Bytes iv = Counting(8, 0x50);
    const Bytes cipherText = ToBytes(sim::gost::EncryptCfb(sim::gost::SBox::Z, sessionKey, iv, Text(kPlainText)));
    EXPECT_EQ(session.Decrypt({CKM_GOST28147, iv}, unwrapped, cipherText), Text(kPlainText));

    // Inside the protected channel the card derives a key from the pair and the sender's key.
    test.token.ControlRecord(VK_CTRL_FX2_SET_PROTECTED_CHANNEL, ChannelSettings{CK_TRUE, CK_FALSE, 0, {}});
    session.Logout();
    session.Login(CKU_USER, userPin);
    const CK_GOSTR3410_DERIVE_PARAMS derivation{CKD_NULL,
                                                reinterpret_cast<CK_BYTE*>(const_cast<CK_OBJECT_HANDLE*>(&senderKey)),
                                                sizeof senderKey, Ptr(ukm), Len(ukm)};
    const CK_OBJECT_HANDLE derived =
        session.Derive({CKM_GOSTR3410_DERIVE, derivation}, pair.privateKey, {{CKA_CLASS, CKO_SECRET_KEY}});
    test.Keep("derived key", session.Get(derived, CKA_VALUE));
}

const std::pair<std::string_view, KeyScenario> kKeyScenarios[] = {
    {"Quarn", QuarnKeys}, {"QuarnSecure", QuarnKeys}, {"Fx1", Fx1Keys}, {"Fx2", Fx2Keys}};

TEST_P(TokenSecrets, StayOutOfTheLog)
{
    Session::AsSo().SetPin(kSoPin, kFirstSoPin);
    for (const Bytes& secret : kind.SettingSecrets())
        Keep("a secret of the settings", secret);

    const LogCapture log;
    token.Init(kFirstSoPin, "Secrets");
    const bool initialisesPin = kind.InitPinSetsPin();
    if (initialisesPin)
        Session::AsSo(0, kFirstSoPin).InitPin(kFirstUserPin);
    const std::string_view firstUserPin = initialisesPin ? kFirstUserPin : kFirstSoPin;

    Session session;
    EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_USER, kWrongPin));
    session.Login(CKU_USER, firstUserPin);
    session.SetPin(firstUserPin, kSecondUserPin);
    session.Create(DataObject("public", kPublicContent));
    const CK_OBJECT_HANDLE object = session.Create(DataObject("private", kFirstContent, true));
    EXPECT_EQ(session.Get(object, CKA_VALUE), Text(kFirstContent));
    session.Set(object, {{CKA_VALUE, kSecondContent}});
    session.Logout();

    session.Login(CKU_SO, kFirstSoPin);
    session.SetPin(kFirstSoPin, kSecondSoPin);
    if (initialisesPin)
        session.InitPin(kThirdUserPin);
    session.Logout();
    const std::string_view userPin = initialisesPin ? kThirdUserPin : kSecondUserPin;
    session.Login(CKU_USER, userPin);

    const auto scenario =
        std::ranges::find(kKeyScenarios, std::string_view(kind.Name()), [](const auto& entry) { return entry.first; });
    if (scenario != std::end(kKeyScenarios))
        scenario->second(*this, session, userPin);

    // A module that starts afresh reads the private objects from the card.
    session.Close();
    Restart();
    session = Session::AsUser(0, userPin);
    EXPECT_EQ(session.Get(session.FindOne({{CKA_VALUE, kSecondContent}}), CKA_VALUE), Text(kSecondContent));

    ExpectNoneIn(log);
}

INSTANTIATE_TEST_SUITE_P(, TokenSecrets, testing::ValuesIn(TokenKinds()), KindName);

} // namespace
} // namespace vk::test
