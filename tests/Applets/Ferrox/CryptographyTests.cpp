/*
 * Checks the module's GOST cryptography on a simulated Ferrox card against OpenSSL's GOST engine.
 * EngineKey plays the other party: the two sides exchange public values on one curve, and then
 * each verifies, derives or opens what the other made. The remaining tests feed in bad parameters
 * and bad card answers. They also watch the commands sent, to tell work done on the card from work
 * done in the module or in a trusted reader.
 */
#include "FerroxTest.h"
#include "sim/Crypto.h"
#include "sim/Ferrox/TrustedInputReader.h"

#include <openssl/x509.h>

namespace vk::test {
namespace {

using testing::ElementsAre;
using testing::SizeIs;

// Too long for a single digest command, so hashing it on the card takes three.
const Bytes kMessage = Counting(450);
const Bytes kUkm = Counting(8, 1);
// Extractable, because the tests read the value back and wrap the key for the other party.
const Template kSecretKey{{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GOST28147}, {CKA_EXTRACTABLE, true}};

constexpr ByteView kDigestInit = "80 14 31 00"_hex;
constexpr ByteView kDigestUpdate = "80 14 32 00"_hex;

// The reference value, computed without the module.
Bytes Gost94(ByteView data)
{
    return ToBytes(sim::Digest("md_gost94", data));
}

// The other party: a key of OpenSSL's GOST engine.
class EngineKey
{
public:
    // The curve is an encoded object identifier of nine bytes, the same form that the module takes
    // as a key parameter.
    explicit EngineKey(ByteView curve) : m_Curve(ToBytes(curve))
    {
        const sim::KeyContext context(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, sim::GostEngine()));
        // Indexed by the last two bytes of the identifier: 23 01 gives names[0][1], "A", and 24 00
        // gives names[1][0], "XA". An identifier ending in 23 00 has no name here.
        const char* const names[2][4] = {{nullptr, "A", "B", "C"}, {"XA", "XB"}};
        EVP_PKEY* generated = nullptr;
        sim::Check(EVP_PKEY_keygen_init(context.get()));
        sim::Check(EVP_PKEY_CTX_ctrl_str(context.get(), "paramset", names[curve[7] - 0x23][curve[8]]));
        sim::Check(EVP_PKEY_keygen(context.get(), &generated));
        m_Key.reset(generated);
    }

    Bytes PublicValue() const
    {
        // The first call measures and the second writes. The second moves the pointer it is given,
        // hence the separate variable.
        Bytes info(static_cast<size_t>(i2d_PUBKEY(m_Key.get(), nullptr)));
        uint8_t* end = info.data();
        i2d_PUBKEY(m_Key.get(), &end);
        // The encoding ends with the bare key, the 64 bytes that CKA_VALUE holds.
        return ToBytes(ByteView(info).last(64));
    }

    Bytes Sign(ByteView digest) const { return Run(m_Key, EVP_PKEY_sign_init, EVP_PKEY_sign, digest); }
    Bytes Unwrap(ByteView wrapped) const { return Run(m_Key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, wrapped); }
    // Uses the recipient's public key and nothing of this key but its curve, so both have to be on
    // the same one.
    Bytes WrapFor(ByteView recipient, ByteView key) const
    {
        return Run(Import(recipient), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, key);
    }

    bool Accepts(ByteView signer, ByteView digest, ByteView signature) const
    {
        const sim::KeyContext context(EVP_PKEY_CTX_new(Import(signer).get(), nullptr));
        sim::Check(EVP_PKEY_verify_init(context.get()));
        // The result is 1 for a good signature, 0 for a bad one and negative for an error.
        // Comparing with 1 keeps an error from counting as acceptance.
        return EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    }

    Bytes Agree(ByteView peer, ByteView ukm) const
    {
        const sim::KeyContext context(EVP_PKEY_CTX_new(m_Key.get(), nullptr));
        Bytes shared(32);
        size_t size = shared.size();
        sim::Check(EVP_PKEY_derive_init(context.get()));
        // Both the UKM and the peer have to be set after the init call and before the derivation.
        // The length is fixed at 8, so a shorter UKM would be read past its end.
        sim::Check(EVP_PKEY_CTX_ctrl(context.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, Ptr(ukm)));
        sim::Check(EVP_PKEY_derive_set_peer(context.get(), Import(peer).get()));
        sim::Check(EVP_PKEY_derive(context.get(), shared.data(), &size));
        return shared;
    }

private:
    // The reverse of PublicValue: puts a public key header before the bare value, because OpenSSL
    // reads keys in that form.
    sim::Key Import(ByteView value) const
    {
        // The lengths are written out, so the parts must have fixed sizes. 12 is 18 bytes for two
        // identifiers of nine, 43 is 67 for a zero byte, the prefix 04 40 and 64 bytes of key, and
        // 63 is 99 for the whole.
        const Bytes info = Concat(
            {Hex("3063 301C 0606 2A8503020213 3012"), m_Curve, OID::kGostR3411CryptoPro, Hex("0343 00 0440"), value});
        const uint8_t* next = info.data();
        return sim::Key(sim::Check(d2i_PUBKEY(nullptr, &next, static_cast<long>(info.size()))));
    }

    // Signing, encrypting and decrypting share one parameter list in OpenSSL, so one body serves
    // them. The size goes in as the room available and comes out as the length used, to which the
    // result is cut.
    static Bytes Run(const sim::Key& key, decltype(EVP_PKEY_sign_init) init, decltype(EVP_PKEY_sign) run, ByteView in)
    {
        const sim::KeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr));
        Bytes out(256);
        size_t size = out.size();
        sim::Check(init(context.get()));
        sim::Check(run(context.get(), out.data(), &size, in.data(), in.size()));
        out.resize(size);
        return out;
    }

    Bytes m_Curve;
    sim::Key m_Key;
};

TEST_P(FerroxOnEither, EngineAgreesOnEveryCurve)
{
    for (const ByteView curve : OID::kGostR3410ParamSets) {
        SCOPED_TRACE(ToHex(curve));
        const EngineKey engine(curve);
        const KeyHandles keys = NewPair(curve);
        const Bytes value = session.Get(keys.publicKey, CKA_VALUE);

        EXPECT_TRUE(engine.Accepts(value, digest, session.Sign(CKM_GOSTR3410, keys.privateKey, digest)));
        const Bytes signature = session.Sign(CKM_GOSTR3410_WITH_GOSTR3411, keys.privateKey, kMessage, 100);
        EXPECT_TRUE(engine.Accepts(value, Gost94(kMessage), signature));
        session.Verify(CKM_GOSTR3410_WITH_GOSTR3411, keys.publicKey, kMessage, signature);

        const Bytes peer = engine.PublicValue();
        // The engine's key is tried as a session object and as a token object, and both have to
        // verify its signatures.
        for (const bool onToken : {false, true}) {
            const CK_OBJECT_HANDLE key = session.Create(PublicKey(peer, curve).With({{CKA_TOKEN, onToken}}));
            session.Verify(CKM_GOSTR3410, key, digest, engine.Sign(digest));
            session.Verify(CKM_GOSTR3410_WITH_GOSTR3411, key, kMessage, engine.Sign(Gost94(kMessage)), 100);
            EXPECT_FAILS(CKR_SIGNATURE_INVALID, session.Verify(CKM_GOSTR3410, key, Counting(32), engine.Sign(digest)));
        }

        // Counted before the derivation, to show afterwards that a session key leaves nothing
        // behind on the card.
        const size_t objects = applet.objects.size();
        const CK_OBJECT_HANDLE agreed = session.Derive(Agreement(peer, kUkm), keys.privateKey, {{CKA_TOKEN, false}});
        // Each side combines its own private key with the other's public value, and both must
        // arrive at the same secret.
        EXPECT_EQ(session.Get(agreed, CKA_VALUE), engine.Agree(value, kUkm));
        EXPECT_FALSE(session.GetBool(agreed, CKA_TOKEN));
        EXPECT_THAT(applet.objects, SizeIs(objects));
    }
}

TEST_P(FerroxOnEither, KeyTransportPassesToAndFromTheEngine)
{
    const ByteView curve = OID::kGostR3410CryptoProXchA;
    const EngineKey engine(curve);
    const Mechanism transport{CKM_GOSTR3410_KEY_WRAP, CK_GOSTR3410_KEY_WRAP_PARAMS{}};
    const KeyHandles keys = NewPair(curve);
    const Template key = kSecretKey.With({{CKA_GOST28147_PARAMS, OID::kGost28147CryptoProA}});

    // The 32 bytes of the digest serve as the key to be transported, since a GOST 28147 key has
    // that length.
    const Bytes incoming = engine.WrapFor(session.Get(keys.publicKey, CKA_VALUE), digest);
    const CK_OBJECT_HANDLE secret = session.Unwrap(transport, keys.privateKey, incoming, key);
    EXPECT_EQ(session.Get(secret, CKA_VALUE), digest);

    const CK_OBJECT_HANDLE recipient = session.Create(PublicKey(engine.PublicValue(), curve).With({{CKA_WRAP, true}}));
    EXPECT_EQ(engine.Unwrap(session.Wrap(transport, recipient, secret)), digest);
    // Just the key pair: neither the unwrapped secret nor the recipient's key has been stored on
    // the card.
    EXPECT_THAT(applet.objects, SizeIs(2));

    // The card diversifies with set A whatever set the transport names, so under another the engine cannot open it.
    const ByteView setB = OID::kGost28147CryptoProB;
    const Mechanism underB{CKM_GOSTR3410_KEY_WRAP,
                           CK_GOSTR3410_KEY_WRAP_PARAMS{const_cast<CK_BYTE*>(setB.data()), Len(setB), nullptr, 0, 0}};
    const Bytes wrappedUnderB = session.Wrap(underB, recipient, secret);
    EXPECT_ANY_THROW(engine.Unwrap(wrappedUnderB));
}

// The key transport shows that a diversified session key is the engine's.
TEST_P(FerroxOnEither, DiversifiedTokenKeyKeepsItsValue)
{
    const KeyHandles keys = NewPair();
    const Bytes peer = EngineKey(OID::kGostR3410CryptoProA).PublicValue();
    const auto derive = [&](const Template& key) {
        return session.Get(session.Derive(Agreement(peer, kUkm, CKD_CPDIVERSIFY_KDF), keys.privateKey, key), CKA_VALUE);
    };
    // With CKA_TOKEN left out the derived key is stored on the card, which the search after Reopen
    // confirms.
    const Template withoutTokenAttribute{{CKA_LABEL, "agreed"}};

    // Makes the card refuse to change the value of a key that it derived. The session key still
    // works and supplies the value to compare with. The token key fails, and the count of 2 shows
    // that no unfinished key stays behind.
    applet.faults.fixesDerivedValues = true;
    const Bytes diversified = derive({{CKA_TOKEN, false}});
    EXPECT_FAILS(CKR_ATTRIBUTE_READ_ONLY, derive(withoutTokenAttribute));
    EXPECT_THAT(applet.objects, SizeIs(2));

    applet.faults.fixesDerivedValues = false;
    EXPECT_EQ(derive(withoutTokenAttribute), diversified);
    Reopen();
    EXPECT_EQ(session.Get(session.FindOne(withoutTokenAttribute), CKA_VALUE), diversified);
}

TEST_F(Ferrox, BadAgreementParametersNeverReachTheCard)
{
    const KeyHandles keys = NewPair();
    // One byte more than a public value, so that the row with length 65 points to real memory.
    Bytes bytes = Counting(65);
    // Each row spoils one field of a good set, which would be 1, 64 bytes of public value and 8
    // bytes of UKM: first the derivation function, then the two lengths, then the two pointers.
    const CK_GOSTR3410_DERIVE_PARAMS parameters[] = {
        {2, bytes.data(), 64, bytes.data(), 8},  {1, bytes.data(), 65, bytes.data(), 8},
        {1, bytes.data(), 64, bytes.data(), 16}, {1, nullptr, 64, bytes.data(), 8},
        {1, bytes.data(), 64, nullptr, 8},
    };
    card.ClearCommands();
    for (const auto& parameter : parameters) {
        EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID,
                     session.Derive({CKM_GOSTR3410_DERIVE, parameter}, keys.privateKey, {{CKA_TOKEN, false}}));
    }
    EXPECT_EQ(card.CountCommands(), 0u);
}

TEST_F(Ferrox, SignatureInputsAreChecked)
{
    const KeyHandles keys = NewPair();
    const Bytes signature = session.Sign(CKM_GOSTR3410, keys.privateKey, digest);
    const Template publicKey = PublicKey(session.Get(keys.publicKey, CKA_VALUE));
    const CK_MECHANISM_TYPE hashing = CKM_GOSTR3410_WITH_GOSTR3411;

    // One byte to either side of the 32 that a digest has.
    for (const Bytes& data : {Counting(31), Counting(33)}) {
        EXPECT_FAILS(CKR_DATA_LEN_RANGE, session.Sign(CKM_GOSTR3410, keys.privateKey, data));
        EXPECT_FAILS(CKR_DATA_LEN_RANGE, session.Verify(CKM_GOSTR3410, keys.publicKey, data, signature));
    }
    EXPECT_FAILS(CKR_SIGNATURE_LEN_RANGE, session.Verify(hashing, keys.publicKey, kMessage, Counting(63), 100));
    // The card accepts a public key of 63 bytes, so its size has to be checked when it is used.
    EXPECT_FAILS(CKR_KEY_SIZE_RANGE,
                 session.Verify(CKM_GOSTR3410, session.Create(PublicKey(Counting(63))), digest, signature));
    EXPECT_FAILS(CKR_FUNCTION_NOT_SUPPORTED, session.Sign(CKM_GOSTR3410, keys.privateKey, digest, 16));
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Sign({CKM_GOSTR3410, kUkm}, keys.privateKey, digest));
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Sign({hashing, OID::kGost28147Test}, keys.privateKey, digest));

    // A key that names no digest needs the mechanism to do so.
    const CK_OBJECT_HANDLE bare = session.Create(publicKey);
    session.Set(bare, {{CKA_GOSTR3411_PARAMS, ""}});
    const Bytes hashed = session.Sign(hashing, keys.privateKey, kMessage);
    EXPECT_NE(RvOf([&] { session.Verify(hashing, bare, kMessage, hashed); }), CKR_OK);
    // The same key and signature pass once the mechanism names the digest, so the failure above
    // had no other cause.
    session.Verify({hashing, OID::kGostR3411CryptoPro}, bare, kMessage, hashed);

    // One byte too many for a signature of two 32-byte halves.
    card.FailAt(1, Answers(Counting(65)), kSign);
    EXPECT_FAILS(CKR_DEVICE_ERROR, session.Sign(CKM_GOSTR3410, keys.privateKey, digest));
}

TEST_P(FerroxOnEither, DigestRunsOnTheCardUnlessItsParameterSetIsNamed)
{
    EXPECT_EQ(session.Digest(CKM_GOSTR3411, kMessage), Gost94(kMessage));
    // 450 = 200 + 200 + 50 bytes of message, with six bytes before the data in each command.
    EXPECT_THAT(Sent(kDigestUpdate), ElementsAre(SizeIs(6 + 200), SizeIs(6 + 200), SizeIs(6 + 50)));

    card.ClearCommands();
    // Naming the parameter set gives the same digest with no command sent, so the module computes
    // it itself.
    EXPECT_EQ(session.Digest({CKM_GOSTR3411, OID::kGostR3411CryptoPro}, kMessage), Gost94(kMessage));
    EXPECT_THAT(session.Digest(CKM_SHA_1, kMessage), SizeIs(20));
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Digest({CKM_GOSTR3411, OID::kGost28147Test}, kMessage));
    EXPECT_EQ(card.CountCommands(), 0u);
}

TEST_F(Ferrox, DigestsOfTwoSessionsDoNotMix)
{
    ASSERT_RV(CKR_OK, C_DigestInit(session, Mechanism(CKM_GOSTR3411).Get()));
    ASSERT_RV(CKR_OK, C_DigestUpdate(session, Ptr(kMessage), Len(kMessage)));
    // A whole digest in a second session falls between the first one's update and final. The first
    // must still finish with the digest of its own message.
    EXPECT_EQ(Session().Digest(CKM_GOSTR3411, digest), Gost94(digest));

    Bytes result(32);
    CK_ULONG length = Len(result);
    ASSERT_RV(CKR_OK, C_DigestFinal(session, result.data(), &length));
    EXPECT_EQ(result, Gost94(kMessage));
}

TEST_F(Ferrox, BadDigestAnswersAreDeviceErrors)
{
    card.FailAt(1, Answers(Bytes{0}), kDigestInit);
    EXPECT_EQ(session.Digest(CKM_GOSTR3411, kMessage), Gost94(kMessage)) << "context 0 is asked for again";

    card.FailAt(1, Answers({}), kDigestInit);
    // An empty answer, unlike a context of 0, is not worth asking again.
    EXPECT_FAILS(CKR_DEVICE_ERROR, session.Digest(CKM_GOSTR3411, kMessage));
    for (const Bytes& answer : {Counting(31), Counting(33)}) {
        card.FailAt(1, Answers(answer), Hex("80 14 33 00"));
        EXPECT_FAILS(CKR_DEVICE_ERROR, session.Digest(CKM_GOSTR3411, kMessage));
    }
    // Unlike FailAt, the hook stays in force, so the context is 0 at each attempt. The module has
    // to give up instead of asking for ever.
    card.SetHook(Answers(Bytes{0}));
    EXPECT_FAILS(CKR_DEVICE_ERROR, session.Digest(CKM_GOSTR3411, kMessage));
}

TEST_P(FerroxOnEither, TrustedInputReaderSeesAllThatIsHashed)
{
    const auto reader = std::make_shared<sim::TrustedInputReader>();
    sim::service::Plug(reader->kName, reader);
    const sim::Card& behind = Insert("fx1", reader->kName, GetParam());
    // The new card is in slot 1, and NewPair has to create its keys there.
    session = Session::AsUser(1);
    const KeyHandles keys = NewPair();

    // With this parameter set the module would otherwise hash by itself, but behind this reader
    // the data still has to pass through the reader.
    EXPECT_EQ(session.Digest({CKM_GOSTR3411, OID::kGostR3411CryptoPro}, digest), Gost94(digest));
    const Bytes signature = session.Sign(CKM_GOSTR3410_WITH_GOSTR3411, keys.privateKey, kMessage);
    // Verifies against a ready digest, so no third message is added to the two expected below.
    session.Verify(CKM_GOSTR3410, keys.publicKey, Gost94(kMessage), signature);
    EXPECT_THAT(reader->Messages(), ElementsAre(sim::Copy(digest), sim::Copy(kMessage)));
    EXPECT_EQ(behind.CountCommands(kDigestInit), 0u);

    reader->SetHook([](sim::ByteView command, const sim::Execute& execute) {
        // Refuses a single step and passes the other commands on, as if the user had declined on
        // the reader.
        return command[3] == 0x03 ? sim::FromHex("66 00") : execute(command);
    });
    EXPECT_FAILS(CKR_FUNCTION_CANCELED, session.Sign(CKM_GOSTR3410_WITH_GOSTR3411, keys.privateKey, kMessage));
}

TEST_F(Ferrox, RandomBytesComeFromTheCard)
{
    // 100 bytes are fetched as 0x60 = 96 and then 4. The second answer continues counting at 96,
    // so a lost or swapped piece would show in the result.
    card.FailAt(1, Answers(Counting(96)), Hex("80 14 40 00 02 00 60"));
    card.FailAt(1, Answers(Counting(4, 96)), Hex("80 14 40 00 02 00 04"));
    EXPECT_EQ(session.Random(100), Counting(100));
    // A short answer has to fail: filling up the missing byte would pass off a predictable value
    // as random.
    card.FailAt(1, Answers(Counting(95)), kRandom);
    EXPECT_FAILS(CKR_DEVICE_ERROR, session.Random(100));
}

} // namespace
} // namespace vk::test
