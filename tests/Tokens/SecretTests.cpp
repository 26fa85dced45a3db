// One scenario for each kind of token at the log's highest level, through all the secrets that the token handles.
// None of them may reach the log in any form in which it prints bytes.
#include "Support/LogCapture.h"
#include "Tokens/TokenKinds.h"
#include "Tools/OID.h"
#include "sim/Ferrox/FerroxApplet.h"
#include "sim/Ferrox2/Fx2Applet.h"
#include "sim/Gost.h"
#include "sim/PinpadReader.h"
#include "sim/Quarn/QuarnApplet.h"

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
// CKM_AES_CBC does no padding, so the text must fill whole blocks. Its 32 bytes make two AES
// blocks of 16 or four GOST 28147-89 blocks of 8.
static_assert(kPlainText.size() % 16 == 0);

// The value is what gets searched for; the name merely tells in a failure message which secret was
// found.
struct Secret
{
    std::string name;
    Bytes value;
};

// Brings the log into one form for the search of hex digits, however a dump groups or breaks them:
// "90 00" and "9000" both become "9000". The lambdas take unsigned char because isspace and
// toupper are undefined for negative values.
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
    // Up to 16 bytes the secret is searched for as a whole. An empty one would give an empty part,
    // which find reports in any text, so a kept secret must have at least one byte.
    if (secret.size() <= 2 * kPart)
        return {secret};
    std::vector<ByteView> parts;
    for (size_t offset = 0; offset + kPart <= secret.size(); offset += kPart)
        parts.push_back(secret.subspan(offset, kPart));
    // The last 8 bytes are added because the loop drops a remainder: of 20 bytes it yields those
    // at 0 and 8, and this adds the ones at 12. With 32 bytes the loop already ends at 24, and the
    // repeated part does no harm. A run of 15 or more bytes of a long secret contains at least one
    // whole part.
    parts.push_back(secret.last(kPart));
    return parts;
}

// The secrets that a log must not show, and the search for them.
class SecretWatch
{
public:
    // False for one that was known.
    bool Keep(std::string name, ByteView value)
    {
        // Compares values and not names, so a value kept twice stays under its first name. The
        // result lets WatchChannel count distinct secrets, although it is offered the same keys at
        // command after command.
        if (std::ranges::any_of(m_Secrets, [&](const Secret& secret) { return Equal(secret.value, value); }))
            return false;
        m_Secrets.push_back({std::move(name), ToBytes(value)});
        return true;
    }
    void KeepPins(std::initializer_list<std::string_view> pins)
    {
        for (const std::string_view pin : pins)
            Keep("PIN " + std::string(pin), Text(pin));
    }

    // What only the card knows of its secure channel: the secret and the keys of every session, learnt at each
    // protected command.
    template <class Applet>
    void WatchChannel(Applet& applet, std::vector<sim::Bytes> (Applet::*secrets)() const)
    {
        // Set when the watch begins and not when a secret arrives, so that a test can tell a
        // channel that yielded nothing from a token that has none.
        m_WatchesChannel = true;
        // The callback holds this object and the applet by reference, so both must stay in place
        // for as long as the card is used. The member pointer is copied, since the parameter is
        // gone once this method returns. The empty result means that the callback gives no answer
        // of its own.
        applet.intercept = [this, &applet, secrets](const sim::Command& /*command*/,
                                                    bool wasProtected) -> std::optional<sim::Answer> {
            if (wasProtected)
                for (const sim::Bytes& secret : (applet.*secrets)())
                    m_ChannelSecrets += Keep("a secret of the secure channel", ToBytes(secret)) ? 1 : 0;
            return std::nullopt;
        };
    }
    bool WatchesChannel() const { return m_WatchesChannel; }
    size_t ChannelSecrets() const { return m_ChannelSecrets; }

    void ExpectNoneIn(const LogCapture& log) const
    {
        const std::string text = log.Text();
        const std::string compact = Compact(text);
        // Guards against passing for the wrong reason: a log without dumps would contain no secret
        // either. It looks for an answer of just the two status bytes 9000, written as Compact
        // leaves it, and ends the search at once if there is none.
        ASSERT_NE(compact.find("R-APDU(LEN:002):9000"), std::string::npos) << "the log dumps no answers";
        for (const Secret& secret : m_Secrets) {
            for (const ByteView part : Parts(secret.value)) {
                // The hex digits are looked for in the compacted text, because a dump may separate
                // them. Plain text is looked for in the log as it was written, because Compact
                // would turn "private, first" into "PRIVATE,FIRST" and hide a match.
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
    bool m_WatchesChannel = false;
    // Counts the distinct secrets learnt from the applet, not the commands seen, so growth between
    // two readings means that new keys came into use.
    size_t m_ChannelSecrets = 0;
};

class TokenSecrets : public ModuleTest, public SecretWatch, public testing::WithParamInterface<const TokenKind*>
{
public:
    // The order of these members matters: the card is made by the kind, and members are
    // initialised in the order of their declaration, ahead of the constructor's body, which
    // inserts the card.
    const TokenKind& kind = *GetParam();
    const std::shared_ptr<sim::Card> card = kind.MakeCard();
    const Token token;

    TokenSecrets()
    {
        Initialize();
        Insert(card);
        KeepPins(
            {kFirstSoPin, kSecondSoPin, kFirstUserPin, kSecondUserPin, kThirdUserPin, kWrongPin, kPuk, kSignaturePin});
        // kPublicContent is left out on purpose of the list: it is stored as a public object and
        // may appear in the log.
        for (const std::string_view content : {kFirstContent, kSecondContent, kPlainText})
            Keep(std::string(content), Text(content));
        // The names must match those that the kinds return. A kind that matches none is not
        // watched, and the test then asks for no secrets of a channel.
        const std::string_view name = kind.Name();
        if (name == "QuarnSecure" || name == "QuarnDh")
            WatchChannel(card->Get<sim::QuarnApplet>(), &sim::QuarnApplet::SecureSessionSecrets);
        else if (name == "Fx2")
            WatchChannel(card->Get<sim::Fx2Applet>(), &sim::Fx2Applet::ChannelKeys);
    }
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
    // Given a null pointer, OpenSSL allocates the number itself and leaves it to the caller, so it
    // is handed to an owner straight away. A BIGNUM does not record leading zeros, which is why
    // the caller states the length that the attribute should have.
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
    // A secret may be kept before or after its use, because the log is searched once, at the end
    // of the test.
    test.Keep("imported AES key", aes);
    const Bytes iv = ToBytes(sim::Random(16));
    const Bytes cipherText = ToBytes(sim::Encrypt("aes-256-cbc", aes, iv, Text(kPlainText)));
    const CK_OBJECT_HANDLE imported = session.Create(SecretKey(CKK_AES, aes));
    EXPECT_EQ(session.Decrypt({CKM_AES_CBC, iv}, imported, cipherText), Text(kPlainText));
    // The key must be extractable and not sensitive, or PKCS #11 would refuse to give out the
    // CKA_VALUE that is read next and the watch could not learn it.
    const CK_OBJECT_HANDLE generated = session.GenerateKey(
        CKM_AES_KEY_GEN, {{CKA_TOKEN, true}, {CKA_VALUE_LEN, 32}, {CKA_SENSITIVE, false}, {CKA_EXTRACTABLE, true}});
    test.Keep("generated AES key", session.Get(generated, CKA_VALUE));

    // An RSA key pair imported, with which the card deciphers and signs.
    const sim::Key rsa(EVP_RSA_gen(1024));
    // The lengths follow from the 1024-bit modulus: 128 bytes for the private exponent, and 64 for
    // the primes and for the values reduced by them.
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
    // Each number goes two ways: into the watch under its OpenSSL name, and into the template from
    // which the key is created. The log must therefore show none of them, even though all pass
    // through the module.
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
    // On entry the size is the room in the buffer, on return the length written. PKCS #1 v1.5
    // padding takes at least 11 of the 128 bytes, which leaves 117 for a text of 32.
    size_t size = rsaCipherText.size();
    sim::Check(EVP_PKEY_encrypt(encryption.get(), rsaCipherText.data(), &size, Ptr(kPlainText), Len(kPlainText)));
    EXPECT_EQ(session.Decrypt(CKM_RSA_PKCS, rsaKey, rsaCipherText), Text(kPlainText));
    // The signature itself is not compared with anything; the call is here for the traffic that it
    // adds to the log.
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
        // The parameters point into peer and ukm without copying them, so both must outlive the
        // derivation.
        const Mechanism agreement{CKM_GOSTR3410_DERIVE, CK_GOSTR3410_DERIVE_PARAMS{CKD_CPDIVERSIFY_KDF, Ptr(peer),
                                                                                   Len(peer), Ptr(ukm), Len(ukm)}};
        const CK_OBJECT_HANDLE key =
            session.Derive(agreement, pair.privateKey,
                           {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GOST28147}, {CKA_TOKEN, onToken}});
        // Both rounds agree on the same inputs, so the second value may equal the first; Keep then
        // simply leaves it out.
        test.Keep(onToken ? "derived key on the token" : "derived key", session.Get(key, CKA_VALUE));
    }
}

void Fx2Keys(TokenSecrets& test, const Session& session, std::string_view userPin)
{
    const Bytes hash = Counting(32, 0x30);

    // The SO opens a protected channel on the host's key pair. Through it the SO imports a secret key and the
    // sender's public key, generates a secret key and sets the PUK.
    session.Logout();
    // The test has already changed the SO's PIN to the second one by the time it runs a scenario.
    // The user was logged out first because PKCS #11 does not let the SO log in beside the user.
    session.Login(CKU_SO, kSecondSoPin);
    const sim::gost::KeyPair host = sim::gost::MakeKeyPair(sim::gost::Curve::A);
    test.Keep("host's private key of the channel", host.secret);
    const CK_OBJECT_HANDLE hostKey = session.Create({{CKA_CLASS, CKO_PUBLIC_KEY},
                                                     {CKA_KEY_TYPE, CKK_GOSTR3410},
                                                     {CKA_TOKEN, true},
                                                     {CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProA},
                                                     {CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro},
                                                     {CKA_VALUE, sim::gost::ReverseHalves(host.point)}});
    test.token.ControlRecord(VK_CTRL_FX2_CREATE_SM_KEY_PAIR,
                             *Mechanism(CKM_GOSTR3410, OID::kGostR3410CryptoProXchA).Get());
    // The settings come in three forms here: with the host's key handle and private key for a
    // channel on the key pair, with a handle of 0 for one opened from the PIN, and all zero to end
    // the first channel. The private key must be copied in before the record is sent.
    ChannelSettings onKey{CK_TRUE, CK_FALSE, hostKey, {}};
    CopyTo(onKey.hostPrivateKey, host.secret);
    test.token.ControlRecord(VK_CTRL_FX2_SET_PROTECTED_CHANNEL, onKey);
    const auto& applet = test.card->Get<sim::Fx2Applet>();
    EXPECT_TRUE(applet.IsChannelOpen());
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
    EXPECT_GT(test.ChannelSecrets(), 0U) << "no key of the channel on the key pair was learnt";
    test.token.ControlRecord(VK_CTRL_FX2_SET_PROTECTED_CHANNEL, ChannelSettings{});
    session.Logout();

    // The PUK restores a try; the user receives a PUK of the card's own.
    EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_USER, kWrongPin));
    // This is the PUK that the SO set above, so this step depends on that one. The user's own
    // login follows without a logout in between.
    session.Login(CKU_VK_USER4, kPuk);
    session.Login(CKU_USER, userPin);
    Bytes madePuk(16);
    // The last field is the room in the buffer on the way in and the length of the PUK on the way
    // back.
    PukInfo request{nullptr, 0, madePuk.data(), Len(madePuk)};
    test.token.ControlRecord(VK_CTRL_FX2_SET_PUK, request);
    // Cuts off the unused zeros before the PUK is kept. A value of up to 16 bytes is searched for
    // as a whole, so an 8-byte PUK with 8 zeros behind it would not match a log that showed the
    // PUK alone.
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
    // A key with CKA_ALWAYS_AUTHENTICATE wants a PIN for each use, beyond the user's login. The
    // signature PIN set just before serves here, while the first pair signed without this step.
    session.Login(CKU_CONTEXT_SPECIFIC, kSignaturePin);
    test.kind.Sign(session, guarded.privateKey, hash);

    // The card unwraps a session key from the sender, and deciphers with it.
    const Bytes sessionKey = ToBytes(sim::Random(32));
    test.Keep("session key", sessionKey);
    const Bytes ukm = Counting(8, 1);
    // The host computes the key encryption key from the sender's private key and the pair's public
    // key; the card has the opposite halves and reaches the same key. The sender's private key
    // itself is not given to the token.
    const Bytes kek = ToBytes(sim::gost::Agree(sim::gost::Curve::A, sim::gost::Edition::R2001, sender.secret,
                                               sim::gost::ReverseHalves(session.Get(pair.publicKey, CKA_VALUE)), ukm));
    test.Keep("key encryption key", kek);
    const Mechanism transport{CKM_GOSTR3410_KEY_WRAP,
                              CK_GOSTR3410_KEY_WRAP_PARAMS{nullptr, 0, nullptr, 0, pair.privateKey}};
    // The sender's public key is passed as the unwrapping key, and the card's private key travels
    // in the mechanism's parameters. Those name no UKM, which goes into WrapKey together with the
    // wrapped key instead.
    const CK_OBJECT_HANDLE unwrapped =
        session.Unwrap(transport, senderKey, sim::gost::WrapKey(sim::gost::SBox::Z, kek, ukm, sessionKey),
                       {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GOST28147}});
    const Bytes iv = Counting(8, 0x50);
    const Bytes cipherText = ToBytes(sim::gost::EncryptCfb(sim::gost::SBox::Z, sessionKey, iv, Text(kPlainText)));
    EXPECT_EQ(session.Decrypt({CKM_GOST28147, iv}, unwrapped, cipherText), Text(kPlainText));

    // Read before the new channel is set up, so that the secrets learnt on the first channel
    // cannot satisfy the check at the end.
    const size_t known = test.ChannelSecrets();
    // Inside the protected channel opened from the PIN, the card derives a key from the pair and the sender's key.
    test.token.ControlRecord(VK_CTRL_FX2_SET_PROTECTED_CHANNEL, ChannelSettings{CK_TRUE, CK_FALSE, 0, {}});
    // The channel is opened from the PIN, and it is a login that brings one, so the user logs out
    // and in again before the channel is expected to be open.
    session.Logout();
    session.Login(CKU_USER, userPin);
    EXPECT_TRUE(applet.IsChannelOpen());
    // The field for the public data holds the bytes of an object handle here, not a public key as
    // in Fx1Keys. It points at senderKey itself, hence the casts and the size of the variable.
    const CK_GOSTR3410_DERIVE_PARAMS derivation{CKD_NULL,
                                                reinterpret_cast<CK_BYTE*>(const_cast<CK_OBJECT_HANDLE*>(&senderKey)),
                                                sizeof senderKey, Ptr(ukm), Len(ukm)};
    const CK_OBJECT_HANDLE derived =
        session.Derive({CKM_GOSTR3410_DERIVE, derivation}, pair.privateKey, {{CKA_CLASS, CKO_SECRET_KEY}});
    test.Keep("derived key", session.Get(derived, CKA_VALUE));
    EXPECT_GT(test.ChannelSecrets(), known) << "no key of the channel from the PIN was learnt";
}

// Looked up by the kind's name. A kind without an entry goes through the common steps of the test
// and skips the keys.
const std::pair<std::string_view, KeyScenario> kKeyScenarios[] = {
    {"Quarn", QuarnKeys}, {"QuarnSecure", QuarnKeys}, {"QuarnDh", QuarnKeys}, {"Fx1", Fx1Keys}, {"Fx2", Fx2Keys}};

// Quarn under the other kind of secure messaging: as the secure kind, but agreeing by Diffie-Hellman.
class DiffieHellmanQuarn : public TokenKind
{
public:
    const char* Name() const override { return "QuarnDh"; }
    std::shared_ptr<sim::Card> MakeCard() const override
    {
        sim::ApplySettings("quarn");
        return sim::quarn::MakeReadyCard({.secureMessaging = sim::quarn::Agreement::DiffieHellman});
    }
    std::vector<Bytes> SettingSecrets() const override { return m_Base.SettingSecrets(); }
    std::function<void()> Keep(sim::Card& card) const override { return m_Base.Keep(card); }
    std::vector<int> UsedTries(sim::Card& card) const override { return m_Base.UsedTries(card); }
    Bytes PinRecord(sim::Card& card, CK_USER_TYPE user) const override { return m_Base.PinRecord(card, user); }
    bool HasKeys() const override { return true; }
    KeyHandles GenerateKeyPair(const Session& session, std::string_view label) const override
    {
        return m_Base.GenerateKeyPair(session, label);
    }
    CK_MECHANISM_TYPE HashSignature() const override { return m_Base.HashSignature(); }
    bool Verifies(const Session& session, CK_OBJECT_HANDLE publicKey, ByteView hash, ByteView signature) const override
    {
        return m_Base.Verifies(session, publicKey, hash, signature);
    }

private:
    // The result of the search is used unchecked, so TokenKinds() must contain a kind named
    // "QuarnSecure". The names are compared as string views, since comparing the char pointers
    // would compare addresses.
    const TokenKind& m_Base = **std::ranges::find(TokenKinds(), std::string_view("QuarnSecure"),
                                                  [](const TokenKind* kind) { return std::string_view(kind->Name()); });
};

std::vector<const TokenKind*> SecretKinds()
{
    // Static because the suite keeps the pointer until its tests run, long after this function has
    // returned. The kind is added to a copy of the list, so suites that use TokenKinds() do not
    // see it.
    static const DiffieHellmanQuarn diffieHellman;
    std::vector<const TokenKind*> kinds = TokenKinds();
    kinds.push_back(&diffieHellman);
    return kinds;
}

TEST_P(TokenSecrets, StayOutOfTheLog)
{
    // Done before the capture starts: kSoPin is not among the watched PINs, and from here on the
    // SO uses one that is.
    Session::AsSo().SetPin(kSoPin, kFirstSoPin);
    for (const Bytes& secret : kind.SettingSecrets())
        Keep("a secret of the settings", secret);

    const LogCapture log;
    token.Init(kFirstSoPin, "Secrets");
    const bool initialisesPin = kind.InitPinSetsPin();
    if (initialisesPin)
        Session::AsSo(0, kFirstSoPin).InitPin(kFirstUserPin);
    // Where InitPin sets no PIN, the user starts with the SO's PIN given to Init. The user's PIN
    // thus runs from first to second to third on the one sort of token, and from kFirstSoPin to
    // kSecondUserPin on the other, where the SO's later steps leave it alone.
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
    // Finding the object by its second content shows that the change reached the card, and it
    // sends the private value through a search template as well as through the answer.
    EXPECT_EQ(session.Get(session.FindOne({{CKA_VALUE, kSecondContent}}), CKA_VALUE), Text(kSecondContent));

    if (WatchesChannel()) {
        EXPECT_GT(ChannelSecrets(), 0U) << "no secret of the secure channel was learnt";
    }
    // The search comes last, so that it covers the restart too.
    ExpectNoneIn(log);
}

INSTANTIATE_TEST_SUITE_P(, TokenSecrets, testing::ValuesIn(SecretKinds()), KindName);

} // namespace
} // namespace vk::test

namespace vk::test {
namespace {

// The SO of a Quarn token may hold a DES key instead of a PIN, and prove it by answering the card's challenge: the
// module answers for a key given as the SO's PIN, or the caller answers. The log shows neither key.
class QuarnSoKeySecrets : public ModuleTest,
                          public SecretWatch,
                          public testing::WithParamInterface<sim::quarn::Agreement>
{
public:
    // Eight characters, the length of a DES key, and also the shortest part that ExpectNoneIn
    // looks for in plain text.
    static constexpr std::string_view kFirstKey = "Rk5Wd8Hs";
    static constexpr std::string_view kSecondKey = "Tc3Jm7Qy";
    static constexpr std::string_view kWrongKey = "Lx6Pb2Ne";

    QuarnSoKeySecrets()
    {
        // The settings are applied before the card is made, which is why the card is assigned here
        // and not initialised as a member.
        sim::ApplySettings("quarn");
        card = sim::quarn::MakeReadyCard({.soChallengeResponse = true, .secureMessaging = GetParam()});
        Initialize();
        Insert(card);
        KeepPins({kFirstKey, kSecondKey, kWrongKey, kFirstUserPin, kSecondUserPin});
        WatchChannel(card->Get<sim::QuarnApplet>(), &sim::QuarnApplet::SecureSessionSecrets);
    }

    void LoginWithResponse(const Session& session, std::string_view key) const
    {
        const Bytes challenge = token.Query(VK_CTRL_PKI_GET_CHALLENGE);
        const ByteView k = AsBytes(key);
        // Triple DES with the same key three times encrypts, decrypts and encrypts again, which
        // equals single DES with that key. The response then goes in where a PIN would, so the
        // module is not given the key. The challenge is fetched anew for each login.
        session.Login(CKU_VK_SO_RESPONSE, AsText(sim::Encrypt("des-ede3", sim::Join(k, k, k), {}, challenge)));
    }

    std::shared_ptr<sim::Card> card;
    const Token token;
};

TEST_P(QuarnSoKeySecrets, StayOutOfTheLog)
{
    Session::AsSo().SetPin(kSoPin, kFirstKey);

    const LogCapture log;
    Session session;
    EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_SO, kWrongKey));
    session.Login(CKU_SO, kFirstKey);
    session.SetPin(kFirstKey, kSecondKey);
    session.InitPin(kFirstUserPin);
    session.Logout();
    EXPECT_FAILS(CKR_PIN_INCORRECT, LoginWithResponse(session, kWrongKey));
    LoginWithResponse(session, kSecondKey);
    // A login by response must give the same state as one by key, and the InitPin that follows
    // relies on it.
    EXPECT_EQ(session.State(), CKS_RW_SO_FUNCTIONS);
    session.InitPin(kSecondUserPin);
    session.Logout();
    session.Login(CKU_USER, kSecondUserPin);

    // Without secure messaging there is no protected command to learn from, so a count of zero is
    // right there.
    if (GetParam() != sim::quarn::Agreement::None) {
        EXPECT_GT(ChannelSecrets(), 0U) << "no secret of the secure channel was learnt";
    }
    ExpectNoneIn(log);
}

std::string AgreementName(const testing::TestParamInfo<sim::quarn::Agreement>& test)
{
    constexpr const char* kNames[] = {"Plain", "DiffieHellman", "EllipticCurve"};
    // The names are indexed by the enumerator's value, so they must stand in the enumeration's
    // order, and a new agreement needs a name here.
    return kNames[static_cast<size_t>(test.param)];
}

INSTANTIATE_TEST_SUITE_P(, QuarnSoKeySecrets,
                         testing::Values(sim::quarn::Agreement::None, sim::quarn::Agreement::DiffieHellman,
                                         sim::quarn::Agreement::EllipticCurve),
                         AgreementName);

// An FX1 card that takes its PINs from the keypad of its reader: the PIN controls and the logins bring none of
// the typed PINs into the log.
class Fx1PinpadSecrets : public ModuleTest, public SecretWatch
{
public:
    // Passed wherever a call asks for a PIN, while the real one comes from the keypad. It is no
    // secret and is not watched.
    static constexpr std::string_view kPlaceholder = "------";
    static constexpr std::string_view kTypedSoPin = "Wb4Kx8Rd";
    static constexpr std::string_view kTypedUserPin = "Gn7Tq2Ls";
    static constexpr std::string_view kChangedUserPin = "Yh3Cv9Mp";
    static constexpr std::string_view kTypedWrongPin = "Dz5Fj1Qw";

    Fx1PinpadSecrets()
    {
        sim::service::Plug(kReader, pinpad);
        Insert(sim::fx1::MakeReadyCard({.pinpadOnly = true}));
        Initialize();
        KeepPins({kTypedSoPin, kTypedUserPin, kChangedUserPin, kTypedWrongPin});
    }

    void TypeTwice(std::string_view pin) const
    {
        // A new PIN is entered twice, the second time as its confirmation.
        pinpad->Type(pin);
        pinpad->Type(pin);
    }

    const std::shared_ptr<sim::PinpadReader> pinpad = std::make_shared<sim::PinpadReader>();
    const Token token;
};

TEST_F(Fx1PinpadSecrets, StayOutOfTheLog)
{
    Session session;
    // The keypad must be fed before the call that reads it, with as many entries as the call
    // takes: one for a login, and three for a change of PIN, the old one and twice the new one. An
    // entry too many or too few would shift the calls after it.
    pinpad->Type(kSoPin);
    session.Login(CKU_SO, kPlaceholder);
    pinpad->Type(kSoPin);
    TypeTwice(kTypedSoPin);
    session.SetPin(kPlaceholder, kPlaceholder);
    session.Logout();

    // The steps that type kSoPin lie before the capture, because that PIN is not watched.
    const LogCapture log;
    pinpad->Type(kTypedWrongPin);
    EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_SO, kPlaceholder));
    pinpad->Type(kTypedSoPin);
    session.Login(CKU_SO, kPlaceholder);
    // Initialising the user's PIN asks for no old one, so two entries are enough.
    TypeTwice(kTypedUserPin);
    token.ControlRecord(VK_CTRL_PINPAD_INIT_PIN, VascoInitPinParams{0x0409, CK_TRUE});
    pinpad->Type(kTypedUserPin);
    token.Control(VK_CTRL_PIN_VERIFY);
    pinpad->Type(kTypedWrongPin);
    EXPECT_FAILS(CKR_PIN_INCORRECT, token.Control(VK_CTRL_PIN_VERIFY));
    session.Logout();

    pinpad->Type(kTypedUserPin);
    session.Login(CKU_USER, kPlaceholder);
    pinpad->Type(kTypedUserPin);
    TypeTwice(kChangedUserPin);
    session.SetPin(kPlaceholder, kPlaceholder);
    session.Create(DataObject("private", kFirstContent, true));
    session.Logout();
    // The login with the changed PIN shows that the change took effect, so the log does cover a
    // completed change.
    pinpad->Type(kChangedUserPin);
    session.Login(CKU_USER, kPlaceholder);

    ExpectNoneIn(log);
}

} // namespace
} // namespace vk::test
