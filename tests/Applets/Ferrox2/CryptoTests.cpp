/*
 * Compares the cryptography of a simulated FX2 card and of the module's software with OpenSSL and
 * the simulator's own GOST routines. Signatures, digests, key agreement and key transport are made
 * on one side and checked on the other. A second theme is that the card has one running hash and
 * one loaded session key, so sessions displace each other's operations and a key must be loaded
 * again after use. Tests also count commands, to show that unsuitable input is refused before it
 * reaches the card.
 */
#include "Applets/Ferrox2/Fx2Test.h"

namespace vk::test {
namespace {

using sim::gost::SBox;

class Fx2Crypto : public Fx2Test
{
public:
    // The tests here start with the user logged in, without a channel.
    Fx2Crypto() { session.Login(); }

    // Reads the public value from the token and builds an OpenSSL key from it, so that the
    // judgement does not rest on the module. The edition must be the one the pair was generated
    // with.
    OpenSSLKey PublicKeyOf(const KeyHandles& pair, const Edition& edition = k2001) const
    {
        return {edition, session.Get(pair.publicKey, CKA_VALUE)};
    }

    // The subject's certificate, as a signer of CMS names it.
    CK_OBJECT_HANDLE CreateCertificate(const OpenSSLKey& subject) const
    {
        return session.Create({{CKA_CLASS, CKO_CERTIFICATE},
                               {CKA_CERTIFICATE_TYPE, CKC_X_509},
                               {CKA_SUBJECT, "Test"},
                               {CKA_VALUE, OpenSSLKey().Certify(subject.Get())}});
    }

    // The certificate is the data and holds its own signature, so the signature argument is just
    // four bytes that carry nothing. A part size of 0 passes the data in one piece.
    void VerifyCertificate(CK_OBJECT_HANDLE issuer, ByteView certificate, size_t partSize = 0) const
    {
        session.Verify(CKM_VK_CERTIFICATE_VERIFY, issuer, certificate, Bytes(4), partSize);
    }

    const Bytes message = Counting(1003);
    const Bytes secret = Counting(32, 0x11);
};

TEST_F(Fx2Crypto, SignaturesSatisfyOpenSSL)
{
    for (const Edition& edition : {k2001, k2012}) {
        SCOPED_TRACE(edition.name);
        const KeyHandles pair = GeneratePair(edition, {{CKA_ID, edition.name}});
        const OpenSSLKey judge = PublicKeyOf(pair, edition);
        // The judge is built before the restart. The private key is then looked up by its ID,
        // which shows that it lasts beyond the module's state.
        StartOver();
        const CK_OBJECT_HANDLE key = session.FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_ID, edition.name}});

        EXPECT_TRUE(judge.Verifies(message, session.Sign(edition.signature, key, message)));
        // The message of 1003 bytes goes in as three parts of 300 and one of 103, and must give as
        // good a signature as in one piece.
        EXPECT_TRUE(judge.Verifies(message, session.Sign(edition.signature, key, message, 300)));
        // This mechanism takes a finished hash, so the message is digested outside the card and
        // the judge still verifies over the message.
        EXPECT_TRUE(
            judge.Verifies(message, session.Sign(CKM_GOSTR3410, key, sim::Digest(edition.digestName, message))));
    }
}

TEST_F(Fx2Crypto, CardVerifiesOpenSSLsSignatures)
{
    for (const Edition& edition : {k2001, k2012}) {
        SCOPED_TRACE(edition.name);
        const OpenSSLKey signer(edition);
        const CK_OBJECT_HANDLE key = Import(signer.TokenObject());
        Bytes signature = signer.Sign(message);
        session.Verify(edition.signature, key, message, signature, 300);
        session.Verify(CKM_GOSTR3410, key, sim::Digest(edition.digestName, message), signature);

        // One changed bit in the second half of the 64 bytes is enough to make the signature
        // invalid.
        signature[40] ^= 1;
        EXPECT_FAILS(CKR_SIGNATURE_INVALID, session.Verify(edition.signature, key, message, signature));
    }
}

TEST_F(Fx2Crypto, InputOfTheWrongLengthIsNotSent)
{
    const KeyHandles pair = GeneratePair();
    card.ClearCommands();
    // With 286 bytes, Lc would wrap round to that of a proper command.
    for (const size_t size : {254, 286}) {
        EXPECT_FAILS(CKR_DATA_LEN_RANGE, session.Sign(CKM_GOSTR3410, pair.privateKey, Bytes(size)));
        EXPECT_FAILS(CKR_DATA_LEN_RANGE, session.Verify(CKM_GOSTR3410, pair.publicKey, Bytes(size), Bytes(64)));
    }
    // A proper signature has 64 bytes. The message is passed in parts here, so the length has to
    // be refused in that path too.
    for (const size_t size : {62, 65, 96})
        EXPECT_FAILS(CKR_SIGNATURE_LEN_RANGE,
                     session.Verify(k2001.signature, pair.publicKey, message, Bytes(size), 600));
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, session.Sign(CKM_GOSTR3410, pair.privateKey, {}));
    // Just the signing and verifying commands are counted, since the message in parts may be
    // hashed on the card before the signature's length is looked at.
    EXPECT_EQ(card.CountCommands("80 3E 10"_hex) + card.CountCommands("80 3E 20"_hex), 0U);
}

TEST_F(Fx2Crypto, SignaturePinIsTheOneKnownAtSignInit)
{
    const CK_OBJECT_HANDLE key = GeneratePair(k2001, {}, {{CKA_ALWAYS_AUTHENTICATE, true}}).privateKey;
    SetSignaturePin("first!");
    // A wrong current PIN must leave "first!" in force, which the next line proves by using it.
    EXPECT_FAILS(CKR_PIN_INCORRECT, SetSignaturePin("second", "wrong!"));
    SetSignaturePin("second", "first!");

    // The operation starts before the signature PIN is given and keeps to what was known then, so
    // the login after it does not help and C_Sign fails.
    ASSERT_RV(CKR_OK, C_SignInit(session, Mechanism(CKM_GOSTR3410).Get(), key));
    session.Login(CKU_CONTEXT_SPECIFIC, "second");
    Bytes signature(64);
    CK_ULONG length = 64;
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, C_Sign(session, Ptr(secret), 32, signature.data(), &length));
    // No operation is active now, so the C_SignInit inside the next call finds the PIN.
    session.Login(CKU_CONTEXT_SPECIFIC, "second");
    session.Sign(CKM_GOSTR3410, key, secret);
}

TEST_F(Fx2Crypto, StaleSignaturePinCostsAtMostOneTry)
{
    const CK_OBJECT_HANDLE key = GeneratePair(k2001, {}, {{CKA_ALWAYS_AUTHENTICATE, true}}).privateKey;
    SetSignaturePin("first!");
    session.Login(CKU_CONTEXT_SPECIFIC, "first!");
    SetSignaturePin("second");
    // Changing the signature PIN makes the module forget the one given before, so the signature
    // fails without presenting it.
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Sign(CKM_GOSTR3410, key, secret));

    session.Login(CKU_CONTEXT_SPECIFIC, "second");
    // This change happens on the card alone. The first signature presents the old PIN and loses a
    // try; the second finds no PIN kept and sends none, so the counter ends at 1.
    applet.signaturePin.value = sim::FromText("changed elsewhere");
    EXPECT_FAILS(CKR_PIN_INCORRECT, session.Sign(CKM_GOSTR3410, key, secret));
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Sign(CKM_GOSTR3410, key, secret));
    EXPECT_EQ(applet.signaturePin.failedTries, 1);
}

TEST_F(Fx2Crypto, CmsSignatureSharesTheCardsOneHash)
{
    const KeyHandles pair = GeneratePair();
    const OpenSSLKey judge = PublicKeyOf(pair);
    const CK_OBJECT_HANDLE certificate = CreateCertificate(judge);
    const Mechanism digest(CKM_GOSTR3411);
    for (const Mechanism signing : {CKM_GOSTR3410, CKM_GOSTR3410_WITH_GOSTR3411}) {
        // The structure points into signing and digest, so both have to live until the signature
        // is made. No content type and no further attributes are asked for.
        const CK_CMS_SIG_PARAMS parameter{certificate, signing.Get(), digest.Get(), nullptr, nullptr, 0, nullptr, 0};
        card.ClearCommands();
        const Bytes der = session.Sign({CKM_CMS_SIG, parameter}, pair.privateKey, message, 400);
        // A CMS signature with attributes needs two hashes, of the message and then of the
        // attributes that contain the first result. The card runs one at a time, so the second can
        // start only when the first is finished.
        EXPECT_EQ(card.CountCommands("80 3E 30"_hex), 2U);

        // The parser moves the pointer it is given, so it gets a copy.
        const uint8_t* cursor = der.data();
        const OpenSSLWrapper info(d2i_PKCS7_SIGNER_INFO(nullptr, &cursor, static_cast<long>(der.size())),
                                  PKCS7_SIGNER_INFO_free);
        const auto bytesOf = [](const ASN1_STRING* text) { return Bytes(text->data, text->data + text->length); };
        // The digest attribute must be that of the whole message, although it was passed in parts
        // of 400 bytes.
        EXPECT_EQ(bytesOf(PKCS7_digest_from_attributes(info->auth_attr)), ToBytes(sim::Digest("md_gost94", message)));

        Bytes attributes(256);
        uint8_t* end = attributes.data();
        // The signature covers the attributes encoded as a SET, which PKCS7_ATTR_SIGN produces,
        // and not the bytes as they stand in the signer info. The encoder takes no buffer size, so
        // the 256 bytes must suffice; its return value trims them to the real length.
        attributes.resize(
            ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(info->auth_attr), &end, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN)));
        EXPECT_TRUE(judge.Verifies(attributes, bytesOf(info->enc_digest)));
    }
}

TEST_F(Fx2Crypto, DigestsAndHmacsSatisfyOpenSSL)
{
    const CK_OBJECT_HANDLE key = Import(SecretKey(secret));
    const struct
    {
        CK_MECHANISM_TYPE digest;
        CK_MECHANISM_TYPE hmac;
        const char* name;
    } cases[] = {{CKM_GOSTR3411, CKM_GOSTR3411_HMAC, "md_gost94"},
                 {CKM_GOSTR3411_12_256, CKM_GOSTR3411_12_256_HMAC, "md_gost12_256"},
                 {CKM_GOSTR3411_12_512, CKM_GOSTR3411_12_512_HMAC, "md_gost12_512"}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Parts of 481 bytes split the message into 481, 481 and 41, so the last one is short.
        EXPECT_EQ(session.Digest(test.digest, message, 481), ToBytes(sim::Digest(test.name, message)));
        Bytes hmac = ToBytes(sim::Hmac(test.name, secret, message));
        EXPECT_EQ(session.Sign(test.hmac, key, message), hmac);
        session.Verify(test.hmac, key, message, hmac, 500);
        // A wrong value and a wrong length are told apart: the changed last byte gives an invalid
        // signature, and removing that byte gives a length error, in the path with parts as well.
        hmac.back() ^= 1;
        EXPECT_FAILS(CKR_SIGNATURE_INVALID, session.Verify(test.hmac, key, message, hmac));
        hmac.pop_back();
        EXPECT_FAILS(CKR_SIGNATURE_LEN_RANGE, session.Verify(test.hmac, key, message, hmac, 500));
    }
}

TEST_F(Fx2Crypto, SoftwareDoesWhatTheCardDeclines)
{
    // As a session object the key stays off the card, so the operations on it fall to software.
    const Template hostKey = SecretKey(secret).With({{CKA_TOKEN, false}, {CKA_ENCRYPT, true}});
    const CK_OBJECT_HANDLE key = session.Create(hostKey);
    const Bytes iv = Counting(8, 1);
    card.ClearCommands();
    EXPECT_EQ(session.Encrypt({CKM_GOST28147, iv}, key, message),
              ToBytes(sim::gost::EncryptCfb(SBox::A, secret, iv, message)));
    EXPECT_EQ(session.Sign({CKM_GOST28147_MAC, iv}, key, message),
              ToBytes(sim::gost::Mac(SBox::A, secret, message, iv)));
    EXPECT_EQ(session.Digest({CKM_GOSTR3411, OID::kGostR3411CryptoPro}, message),
              ToBytes(sim::Digest("md_gost94", message)));
    // The parameter names another hash than the mechanism does.
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Digest({CKM_GOSTR3411, OID::kGostR3411_2012_256}, message));
    EXPECT_EQ(card.CountCommands(), 0U);

    // This public key is a session object too. Certificate verification, derivation and wrapping
    // are done by the card and need a key that it holds, so all three refuse it.
    const CK_OBJECT_HANDLE publicKey = session.Create(OpenSSLKey().TokenObject().With({{CKA_TOKEN, false}}));
    const KeyHandles pair = GeneratePair();
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT, VerifyCertificate(publicKey, message));
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT, Derive(pair.privateKey, publicKey, iv));
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT, session.Wrap(Transport(pair.privateKey), publicKey, FindById("VSKO")));
}

TEST_F(Fx2Crypto, UnwrappedKeyServesOneOperation)
{
    const Bytes iv = Counting(8, 1);
    const Bytes cipherText = ToBytes(sim::gost::EncryptCfb(SBox::Z, secret, iv, message));
    const CK_OBJECT_HANDLE key = LoadSessionKey(secret);
    EXPECT_EQ(session.Encrypt({CKM_GOST28147, iv}, key, message, 500), cipherText);
    // The encryption has used up the loaded key, although the object and its handle remain.
    EXPECT_FALSE(session.GetBool(key, CKA_VK_KEY_LOADED));
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT, session.Encrypt({CKM_GOST28147, iv}, key, message));
    // Software is asked next, and finds no value: the key does not fit.
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT, session.Sign(CKM_GOST28147_MAC, key, message));
    // The same value has to be loaded again before it can decrypt.
    EXPECT_EQ(session.Decrypt({CKM_GOST28147, iv}, LoadSessionKey(secret), cipherText), message);

    // The card cannot start a MAC from anything but zeros.
    LoadSessionKey(secret);
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Sign({CKM_GOST28147_MAC, iv}, key, message));
    // The refusal above must come before the key is used, since this MAC succeeds without loading
    // it again. Eight zero bytes are accepted as a start and give the same result as none.
    EXPECT_EQ(session.Sign({CKM_GOST28147_MAC, Bytes(8)}, key, message),
              ToBytes(sim::gost::Mac(SBox::Z, secret, message)));
    EXPECT_FALSE(session.GetBool(key, CKA_VK_KEY_LOADED));
}

TEST_F(Fx2Crypto, RecipientUnwrapsTheCardsSessionKey)
{
    const OpenSSLKey recipient;
    const CK_OBJECT_HANDLE recipientKey = Import(recipient.TokenObject());
    const KeyHandles own = GeneratePair();
    const CK_OBJECT_HANDLE key = FindById("VSKO");
    const Mechanism transport = Transport(own.privateKey);

    const Bytes wrapped = session.Wrap(transport, recipientKey, key);
    EXPECT_EQ(card.CountCommands("80 3E 90"_hex), 1U);
    // The recipient works without the card. The first 8 of the wrapped bytes serve as the input to
    // the key agreement, whose result unwraps the session key.
    const auto value =
        sim::gost::UnwrapKey(SBox::Z, recipient.Agree(PublicKeyOf(own), ByteView(wrapped).first(8)), wrapped);
    ASSERT_TRUE(value);
    // The card encrypts with the key it wrapped, and the recipient's copy must give the same text.
    // No start value was passed, which equals eight zeros.
    EXPECT_EQ(session.Encrypt(CKM_GOST28147, key, message),
              ToBytes(sim::gost::EncryptCfb(SBox::Z, *value, Bytes(8), message)));

    // The transport mechanism has to name a private key of the card: neither no key nor a public
    // one will do.
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Wrap(Transport(0), recipientKey, key));
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Wrap(Transport(recipientKey), recipientKey, key));
    EXPECT_FAILS(CKR_WRAPPED_KEY_INVALID, session.Wrap(transport, recipientKey, FindById("VPKO")));
    // A wrapped key takes 44 bytes, so 43 fail by their length, while 44 bytes of the wrong
    // contents get as far as the check value.
    EXPECT_FAILS(CKR_WRAPPED_KEY_LEN_RANGE, session.Unwrap(transport, recipientKey, Bytes(43), UnwrappedKey()));
    EXPECT_FAILS(CKR_SIGNATURE_INVALID, session.Unwrap(transport, recipientKey, Bytes(44, 1), UnwrappedKey()));
    // The encryption used up the session key, and the failed attempts to unwrap must not mark one
    // as loaded.
    EXPECT_FALSE(session.GetBool(key, CKA_VK_KEY_LOADED));
}

TEST_F(Fx2Crypto, DisplacedOperationFailsInsteadOfUsingAnothersData)
{
    const CK_OBJECT_HANDLE hmacKey = Import(SecretKey(secret));
    const CK_OBJECT_HANDLE sessionKey = LoadSessionKey(secret);
    const KeyHandles pair = GeneratePair();
    const Session other;
    Bytes out(64);
    CK_ULONG length = 64;

    // The hash of "mine" is running on the card when the other session starts its own. Finishing
    // the signature now would sign the digest of "theirs", so it has to fail.
    ASSERT_RV(CKR_OK, C_SignInit(session, Mechanism(k2001.signature).Get(), pair.privateKey));
    ASSERT_RV(CKR_OK, C_SignUpdate(session, Ptr("mine"), 4));
    ASSERT_RV(CKR_OK, C_DigestInit(other, Mechanism(CKM_GOSTR3411).Get()));
    ASSERT_RV(CKR_OK, C_DigestUpdate(other, Ptr("theirs"), 6));
    EXPECT_RV(CKR_FUNCTION_FAILED, C_SignFinal(session, out.data(), &length));

    // Each start displaces the operation before it.
    ASSERT_RV(CKR_OK, C_EncryptInit(session, Mechanism(CKM_GOST28147).Get(), sessionKey));
    EXPECT_RV(CKR_FUNCTION_FAILED, C_DigestFinal(other, out.data(), &length));
    ASSERT_RV(CKR_OK, C_SignInit(other, Mechanism(CKM_GOSTR3411_HMAC).Get(), hmacKey));
    EXPECT_RV(CKR_FUNCTION_FAILED, C_EncryptUpdate(session, Ptr("mine"), 4, out.data(), &length));
    // The failed operation no longer occupies its session, so a new one can start there. It
    // displaces the HMAC begun in the other session, which is why the last call fails.
    EXPECT_EQ(session.Sign(CKM_GOSTR3411_HMAC, hmacKey, message), ToBytes(sim::Hmac("md_gost94", secret, message)));
    EXPECT_RV(CKR_FUNCTION_FAILED, C_SignUpdate(other, Ptr("theirs"), 6));
}

// The card has one hash running: a start that is refused, for the operation that runs in its session or for a
// session that is closed, must not begin another.
TEST_F(Fx2Crypto, RefusedStartLeavesTheRunningHashAlone)
{
    // The text is hashed as "abc" and "def" with the refused starts between them. Had one of them
    // restarted the hash, the result would be that of "def" alone.
    const Bytes whole = Text("abcdef");
    // The return code alone is not enough: a start that is refused after it has sent a command
    // would already have disturbed the hash.
    const auto expectRefused = [&](CK_RV expected, const std::function<CK_RV()>& start) {
        card.ClearCommands();
        EXPECT_RV(expected, start());
        EXPECT_EQ(card.CountCommands(), 0U);
    };
    Session ended;
    // The handle is copied before the session is closed, to have the number of a session that no
    // longer exists.
    const CK_SESSION_HANDLE closed = ended;
    ended.Close();
    const struct
    {
        CK_MECHANISM_TYPE digest;
        const char* name;
    } digests[] = {{CKM_GOSTR3411, sim::gost::kDigest94},
                   {CKM_GOSTR3411_12_256, sim::gost::kDigest256},
                   {CKM_GOSTR3411_12_512, sim::gost::kDigest512}};
    for (const auto& test : digests) {
        SCOPED_TRACE(test.name);
        const Mechanism digest(test.digest);
        ASSERT_RV(CKR_OK, C_DigestInit(session, digest.Get()));
        ASSERT_RV(CKR_OK, C_DigestUpdate(session, Ptr("abc"), 3));
        expectRefused(CKR_OPERATION_ACTIVE, [&] { return C_DigestInit(session, digest.Get()); });
        expectRefused(CKR_SESSION_CLOSED, [&] { return C_DigestInit(closed, digest.Get()); });
        ASSERT_RV(CKR_OK, C_DigestUpdate(session, Ptr("def"), 3));
        Bytes out(64);
        // The buffer of 64 bytes fits the longest digest. The call sets the true length, to which
        // the buffer is cut for the comparison.
        CK_ULONG length = Len(out);
        ASSERT_RV(CKR_OK, C_DigestFinal(session, out.data(), &length));
        out.resize(length);
        EXPECT_EQ(out, ToBytes(sim::Digest(test.name, whole)));
    }

    const KeyHandles pair = GeneratePair();
    const OpenSSLKey judge = PublicKeyOf(pair);
    const CK_OBJECT_HANDLE certificate = CreateCertificate(judge);
    const Mechanism signing(k2001.signature);
    const CK_CMS_SIG_PARAMS parameter{certificate, signing.Get(), nullptr, nullptr, nullptr, 0, nullptr, 0};
    // Both a plain and a CMS signature are tried as the second start, since both hash on the card.
    for (const Mechanism& second : {signing, Mechanism(CKM_CMS_SIG, parameter)}) {
        SCOPED_TRACE(second.Get()->mechanism);
        ASSERT_RV(CKR_OK, C_SignInit(session, signing.Get(), pair.privateKey));
        ASSERT_RV(CKR_OK, C_SignUpdate(session, Ptr("abc"), 3));
        expectRefused(CKR_OPERATION_ACTIVE, [&] { return C_SignInit(session, second.Get(), pair.privateKey); });
        expectRefused(CKR_SESSION_CLOSED, [&] { return C_VerifyInit(closed, signing.Get(), pair.publicKey); });
        ASSERT_RV(CKR_OK, C_SignUpdate(session, Ptr("def"), 3));
        Bytes signature(64);
        CK_ULONG length = Len(signature);
        ASSERT_RV(CKR_OK, C_SignFinal(session, signature.data(), &length));
        signature.resize(length);
        EXPECT_TRUE(judge.Verifies(whole, signature));
    }
}

TEST_F(Fx2Crypto, ShortAnswersAreNotPassedOn)
{
    const CK_OBJECT_HANDLE hmacKey = Import(SecretKey(secret));
    const KeyHandles pair = GeneratePair();
    const std::pair<ByteView, std::function<void()>> cases[] = {
        {"80 3E 50"_hex, [&] { session.Digest(CKM_GOSTR3411, message); }},
        {"80 3E 80"_hex, [&] { session.Sign(CKM_GOSTR3411_HMAC, hmacKey, message); }},
        {"80 3E 10"_hex, [&] { session.Sign(CKM_GOSTR3410, pair.privateKey, secret); }},
        {"80 3E 90"_hex, [&] { session.Wrap(Transport(pair.privateKey), pair.publicKey, FindById("VSKO")); }},
        {"80 3E D0"_hex, [&] { session.Random(8); }},
        {"80 1C 70"_hex, [&] { GeneratePair(); }},
    };
    // Each answer has 30 bytes, where a 256-bit digest alone needs 32. The call must fail and not
    // hand out a result that is partly unset.
    for (const auto& test : cases) {
        Answer(test.first, sim::Bytes(30));
        EXPECT_FAILS(CKR_GENERAL_ERROR, test.second()) << ToHex(test.first);
    }
}

TEST_F(Fx2Crypto, RandomNumbersComeFromTheCard)
{
    applet.random = sim::fx2::RepeatableRandom();
    // Two generators made afresh give the same sequence, so the bytes must equal those the applet
    // drew, in order and without gaps over all 200.
    EXPECT_EQ(session.Random(200), ToBytes(sim::fx2::RepeatableRandom()(200)));
    session.Logout();
    // Without a login the random numbers are refused.
    EXPECT_FAILS(CKR_USER_TYPE_INVALID, session.Random(1));
}

TEST_F(Fx2Crypto, CardWalksACertificateChainAndDerivesWithItsEnd)
{
    const OpenSSLKey root;
    const OpenSSLKey intermediate(k2012, "XA");
    const OpenSSLKey peer;
    const CK_OBJECT_HANDLE rootKey = Import(root.TokenObject());
    const KeyHandles own = GeneratePair();
    const Bytes ukm = Counting(8, 1);
    // The card declines the derivation without the channel. The same keys succeed near the end,
    // after the new login has opened it.
    EXPECT_FAILS(CKR_DEVICE_ERROR, Derive(own.privateKey, rootKey, ukm));
    UseChannelAtLogin();
    session.Logout();
    session.Login();

    const CK_OBJECT_HANDLE verified = FindById("VPKO");
    // Nothing has been verified yet, so this object holds no key that could act as an issuer.
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT, VerifyCertificate(verified, intermediate.Certify(peer.Get())));
    VerifyCertificate(rootKey, root.Certify(intermediate.Get()), 100);
    // A verified certificate puts its subject's key into this object. The parameters are now those
    // of the intermediate key, although the root that signed it uses others.
    EXPECT_EQ(session.Get(verified, CKA_GOSTR3411_PARAMS), ToBytes(OID::kGostR3411_2012_256));
    EXPECT_EQ(session.Get(verified, CKA_GOSTR3410_PARAMS), ToBytes(OID::kGostR3410CryptoProXchA));
    // The root signed this certificate, not the intermediate, so verification fails. The next line
    // shows that the key verified before is kept.
    EXPECT_FAILS(CKR_SIGNATURE_INVALID, VerifyCertificate(verified, root.Certify(peer.Get())));
    EXPECT_EQ(session.Get(verified, CKA_VALUE), intermediate.PublicValue());
    // The object is the issuer here and receives the result as well: afterwards it holds the
    // peer's key, with which the derivation below agrees.
    VerifyCertificate(verified, intermediate.Certify(peer.Get()));
    EXPECT_EQ(applet.files.size(), 3U);

    EXPECT_EQ(session.Get(Derive(own.privateKey, verified, ukm), CKA_VALUE), peer.Agree(PublicKeyOf(own), ukm));
    EXPECT_EQ(session.Get(Derive(own.privateKey, rootKey, ukm), CKA_VALUE), root.Agree(PublicKeyOf(own), ukm));
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT, Derive(own.privateKey, own.privateKey, ukm));
    // The key agreement takes exactly eight bytes of this input, and seven are refused.
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, Derive(own.privateKey, rootKey, Counting(7)));
}

TEST_F(Fx2Crypto, UnsuitableCertificatesAreNotSent)
{
    const OpenSSLKey root;
    const CK_OBJECT_HANDLE rootKey = Import(root.TokenObject());
    const OpenSSLWrapper foreign(EVP_EC_gen("P-256"));
    card.ClearCommands();
    // Three grades of unsuitable input: no certificate at all, a certificate for a key of another
    // algorithm, and a GOST key on a curve that is not accepted. The module finds all this out by
    // itself and sends nothing.
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, VerifyCertificate(rootKey, message));
    EXPECT_FAILS(CKR_DATA_INVALID, VerifyCertificate(rootKey, root.Certify(foreign.Get())));
    EXPECT_FAILS(CKR_DATA_INVALID, VerifyCertificate(rootKey, root.Certify(OpenSSLKey(k2001, "B").Get())));
    EXPECT_EQ(card.CountCommands(), 0U);
}

} // namespace
} // namespace vk::test
