/*
 * Runs PKCS#11 key generation, import, signing and decryption against a simulated card and checks
 * the outcome with OpenSSL. Most tests start the card, log in, get a pair by generation or from a
 * ReferenceKey, and then compare both sides: what one signs or encrypts, the other must verify or
 * decrypt. Several restart between making a pair and using it, so the handles are looked up again
 * on the card. Refusals are provoked by bad input, or by arming a replaced card answer just before
 * the call that is to receive it.
 */
#include "Applets/Quarn/QuarnTest.h"
#include "Applets/Quarn/ReferenceKey.h"
#include "sim/Crypto.h"

namespace vk::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr uint8_t kSecurityOperation = 0x2A;
constexpr uint8_t kGenerateKeyPair = 0x47;
constexpr uint8_t kCreateFile = 0xE0;

// The caller's attributes go on top of these defaults and can override them, as the test of
// refused pairs does with CKA_TOKEN false.
KeyHandles GenerateRsa(const Session& session, CK_ULONG bits, const Template& publicKey = {},
                       const Template& privateKey = {})
{
    return session.GenerateKeyPair(
        CKM_RSA_PKCS_KEY_PAIR_GEN,
        Template{{CKA_TOKEN, true}, {CKA_MODULUS_BITS, bits}, {CKA_ENCRYPT, true}}.With(publicKey),
        Template{{CKA_TOKEN, true}, {CKA_DECRYPT, true}}.With(privateKey));
}

KeyHandles GenerateEc(const Session& session, const char* curve, const Template& privateKey = {})
{
    return session.GenerateKeyPair(CKM_EC_KEY_PAIR_GEN,
                                   {{CKA_TOKEN, true}, {CKA_EC_PARAMS, ReferenceKey::CurveId(curve)}},
                                   Template{{CKA_TOKEN, true}}.With(privateKey));
}

// Searches by class alone, so the card must hold a single pair, and the user must be logged in for
// the private half to be seen.
KeyHandles FindPair(const Session& session)
{
    return {session.FindOne({{CKA_CLASS, CKO_PUBLIC_KEY}}), session.FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}})};
}

// The parameters point at the label's own characters, which therefore have to outlive the
// mechanism. The one label passed in these tests is a string literal.
Mechanism Oaep(CK_MECHANISM_TYPE hash = CKM_SHA_1, CK_ULONG mask = CKG_MGF1_SHA1, std::string_view label = {})
{
    return {CKM_RSA_PKCS_OAEP,
            CK_RSA_PKCS_OAEP_PARAMS{hash, mask, CKZ_DATA_SPECIFIED, const_cast<char*>(label.data()), Len(label)}};
}

// Every mechanism for the key's type, in both directions, judged by `reference`.
void ExpectSignaturesHold(const Session& session, const KeyHandles& keys, const ReferenceKey& reference)
{
    // A null digest marks a mechanism that signs its input as it stands, without hashing it first.
    const struct
    {
        CK_KEY_TYPE keyType;
        CK_MECHANISM_TYPE mechanism;
        const char* digest;
    } schemes[] = {
        {CKK_RSA, CKM_RSA_PKCS, nullptr},         {CKK_RSA, CKM_SHA1_RSA_PKCS, "sha1"},
        {CKK_RSA, CKM_SHA256_RSA_PKCS, "sha256"}, {CKK_RSA, CKM_SHA384_RSA_PKCS, "sha384"},
        {CKK_RSA, CKM_SHA512_RSA_PKCS, "sha512"}, {CKK_EC, CKM_ECDSA, nullptr},
        {CKK_EC, CKM_ECDSA_SHA1, "sha1"},
    };
    for (const auto& scheme : schemes) {
        if (scheme.keyType != session.GetLong(keys.publicKey, CKA_KEY_TYPE))
            continue;
        SCOPED_TRACE(scheme.mechanism);
        // Hashing mechanisms take 1000 bytes, fed in parts. The raw ones take 32 bytes at once,
        // because they refuse input in parts with CKR_FUNCTION_NOT_SUPPORTED. For ECDSA, 32 bytes
        // are more than the 24-byte order of secp192k1 and less than the 66 bytes of secp521r1, so
        // both relations occur.
        Bytes data = Counting(scheme.digest ? 1000 : 32);
        const Bytes signature = session.Sign(scheme.mechanism, keys.privateKey, data, scheme.digest ? 300 : 0);
        EXPECT_TRUE(reference.Verifies(scheme.digest, data, signature));
        session.Verify(scheme.mechanism, keys.publicKey, data, signature);
        // One flipped bit keeps the length, so the signature can be refused only because it
        // belongs to other data.
        data.front() ^= 1;
        EXPECT_FAILS(CKR_SIGNATURE_INVALID, session.Verify(scheme.mechanism, keys.publicKey, data, signature));
    }
}

TEST_P(QuarnOnEveryLink, GeneratedRsaKeysSignAndDecrypt)
{
    for (const CK_ULONG bits : {1024, 2048}) {
        Start();
        {
            // The block ends this session before the restart. What follows finds the pair afresh
            // and uses no handle left from the generation.
            const Session session = Session::AsUser();
            const KeyHandles keys = GenerateRsa(session, bits, {}, {{CKA_ID, "key"}});
            ExpectSignaturesHold(session, keys, ReferenceKey::From(session, keys.publicKey));
        }
        Restart();
        const Session session = Session::AsUser();
        const KeyHandles keys = FindPair(session);
        EXPECT_EQ(session.Get(keys.privateKey, CKA_MODULUS).size(), bits / 8);
        // The template named no exponent, so this is the default, 65537.
        EXPECT_EQ(session.Get(keys.publicKey, CKA_PUBLIC_EXPONENT), Hex("01 00 01"));
        EXPECT_TRUE(session.GetBool(keys.privateKey, CKA_LOCAL));

        // OpenSSL encrypts with nothing but the public key read from the session, so a successful
        // decryption shows that the two halves found after the restart belong together.
        const Bytes cryptogram = ReferenceKey::From(session, keys.publicKey).Encrypt(RSA_PKCS1_PADDING, Text("secret"));
        EXPECT_EQ(session.Decrypt(CKM_RSA_PKCS, keys.privateKey, cryptogram), Text("secret"));
    }
}

TEST_P(QuarnOnEveryLink, GeneratedEcKeysSign)
{
    // Field widths that are not whole bytes are included: 239 bits take 30 bytes and 521 bits take
    // 66.
    for (const char* curve : {"secp192k1", "prime239v1", "prime256v1", "secp384r1", "secp521r1"}) {
        SCOPED_TRACE(curve);
        Start();
        // The temporary session lasts until the end of this statement, so it is gone before the
        // restart.
        GenerateEc(Session::AsUser(), curve);
        Restart();
        const Session session = Session::AsUser();
        const KeyHandles keys = FindPair(session);
        EXPECT_EQ(session.Get(keys.privateKey, CKA_EC_PARAMS), ReferenceKey::CurveId(curve));
        ExpectSignaturesHold(session, keys, ReferenceKey::From(session, keys.publicKey));
    }
}

TEST_P(QuarnOnEveryLink, ImportedKeysSignAndVerifyLikeOpenSSL)
{
    for (const ReferenceKey& reference : {ReferenceKey::Rsa(2048), ReferenceKey::Ec("secp521r1")}) {
        Start();
        reference.Import(Session::AsUser());
        Restart();
        const Session session = Session::AsUser();
        const KeyHandles keys = FindPair(session);
        EXPECT_FALSE(session.GetBool(keys.privateKey, CKA_LOCAL));
        // The reset falls between finding the pair and the first signature, so signing has to
        // restore by itself whatever the card lost.
        ResetCard();
        ExpectSignaturesHold(session, keys, reference);

        const bool rsa = session.GetLong(keys.publicKey, CKA_KEY_TYPE) == CKK_RSA;
        // Verification needs only the public key, whose handle must stay usable after the logout.
        session.Logout();
        session.Verify(rsa ? CKM_SHA1_RSA_PKCS : CKM_ECDSA_SHA1, keys.publicKey, Text("abc"),
                       reference.Sign("sha1", Text("abc")));
    }
}

TEST_P(QuarnOnEveryLink, BothPaddingsAgreeWithOpenSSLUpToTheLongestMessage)
{
    Start();
    const Session session = Session::AsUser();
    const ReferenceKey reference = ReferenceKey::Rsa(2048);
    const KeyHandles keys = reference.Import(session);

    // For a 256-byte modulus, PKCS #1 v1.5 takes up 11 bytes and leaves 245. OAEP with SHA-1 takes
    // two hashes and two bytes, 256 - 2 * 20 - 2 = 214. The second row passes no OAEP parameters
    // and must act like the third, which spells them out.
    const struct
    {
        Mechanism mechanism;
        int padding;
        size_t longest;
    } schemes[] = {{CKM_RSA_PKCS, RSA_PKCS1_PADDING, 245},
                   {CKM_RSA_PKCS_OAEP, RSA_PKCS1_OAEP_PADDING, 214},
                   {Oaep(), RSA_PKCS1_OAEP_PADDING, 214}};
    for (const auto& scheme : schemes) {
        // Leading bytes that look like padding and separator belong to the message.
        for (const Bytes& message : {Counting(1), Counting(3), Counting(scheme.longest)}) {
            const Bytes ours = session.Encrypt(scheme.mechanism, keys.publicKey, message);
            EXPECT_EQ(reference.Decrypt(scheme.padding, ours), message);
            EXPECT_EQ(session.Decrypt(scheme.mechanism, keys.privateKey, reference.Encrypt(scheme.padding, message)),
                      message);
        }
    }
    // One byte over the 214 that fit.
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, session.Encrypt(Oaep(), keys.publicKey, Counting(215)));
}

// Starts logged in, with a 1024-bit key of OpenSSL's on the card.
class QuarnRsaTest : public QuarnTest
{
public:
    const ReferenceKey reference = ReferenceKey::Rsa(1024);
    // The comma makes Start() run before the login. Members are initialised in the order of their
    // declaration, so the reference key and the session must stand above the import that uses
    // them.
    const Session session = (Start(), Session::AsUser());
    const KeyHandles keys = reference.Import(session);
};

TEST_F(QuarnRsaTest, EveryOaepFailureLooksTheSame)
{
    // MGF1 with SHA-1, XORed onto a copy of the target. Applying it twice with the same seed gives
    // the target back.
    const auto mask = [](Bytes target, ByteView seed) {
        Bytes stream(target.size());
        PKCS1_MGF1(stream.data(), static_cast<long>(stream.size()), seed.data(), static_cast<long>(seed.size()),
                   EVP_sha1());
        XorBytes(target, stream);
        return target;
    };
    // Builds an OAEP block by hand so that a single part can be wrong: the first byte, 20 bytes of
    // masked seed and 107 of masked data make the 128 bytes of the modulus. The data are the label
    // hash (20), zeros, and the tail. For the tail 01 55 there are 85 zeros, then the separator 01
    // and the message 55.
    const auto encrypt = [&](std::string_view first, ByteView labelHash, const Bytes& tail) {
        const Bytes seed = Counting(20);
        // The data are masked first, because the mask of the seed is derived from their masked
        // form.
        const Bytes block = mask(Concat({labelHash, Bytes(87 - tail.size()), tail}), seed);
        return reference.Encrypt(RSA_NO_PADDING, Concat({Hex(first), mask(seed, block), block}));
    };
    const sim::Bytes labelHash = sim::Digest("sha1", {});
    // The well-formed block must decrypt, which proves the construction; the blocks below then
    // fail for their one flaw.
    EXPECT_EQ(session.Decrypt(Oaep(), keys.privateKey, encrypt("00", labelHash, Hex("01 55"))), Hex("55"));

    std::set<std::string> complaints;
    // In turn: a first byte other than zero, a wrong label hash, a 02 ahead of the separator, and
    // no separator at all.
    for (const Bytes& cryptogram : {encrypt("01", labelHash, Hex("01 55")), encrypt("00", Counting(20), Hex("01 55")),
                                    encrypt("00", labelHash, Hex("02 01 55")), encrypt("00", labelHash, {})}) {
        ASSERT_RV(CKR_OK, C_DecryptInit(session, Oaep().Get(), keys.privateKey));
        // The capture starts after C_DecryptInit, so it holds only what the decryption itself
        // logs.
        const LogCapture log(LogLevel::Messages);
        Bytes plain(128);
        CK_ULONG length = Len(plain);
        EXPECT_RV(CKR_ENCRYPTED_DATA_INVALID, C_Decrypt(session, Ptr(cryptogram), 128, plain.data(), &length));
        std::string messages;
        // Keeps the lines that name a source position, so a message issued from another place in
        // the code would make the texts differ.
        for (const std::string& line : log.Lines())
            messages += line.find(".cpp(") == std::string::npos ? "" : line;
        complaints.insert(messages);
    }
    // The set stores equal texts once. A single element therefore means that all four failures
    // logged the same, and their return codes were compared above.
    EXPECT_THAT(complaints, ElementsAre(HasSubstr("OEAP decoding error (wrong data?)")));
}

TEST_F(QuarnRsaTest, WhatAMechanismCannotTakeIsRefused)
{
    // As long as the modulus, so the length gives no reason to refuse it and the mechanism has to
    // be the cause.
    const Bytes block = Counting(128);
    for (const Mechanism& mechanism :
         {Oaep(CKM_SHA256), Oaep(CKM_SHA_1, CKG_MGF1_SHA256), Oaep(CKM_SHA_1, CKG_MGF1_SHA1, "label"),
          Mechanism(CKM_RSA_PKCS_OAEP, Hex("00"))})
        EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Decrypt(mechanism, keys.privateKey, block));

    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Sign({CKM_RSA_PKCS, Hex("00")}, keys.privateKey, Hex("01")));
    EXPECT_FAILS(CKR_FUNCTION_NOT_SUPPORTED, session.Sign(CKM_RSA_PKCS, keys.privateKey, Counting(20), 10));
    // The limit is 128 - 11 = 117 bytes. The next line signs exactly that many, which also shows
    // that the refusals left the session usable. This padding has no random part, so both
    // signatures can be compared byte by byte.
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, session.Sign(CKM_RSA_PKCS, keys.privateKey, Counting(118)));
    EXPECT_EQ(session.Sign(CKM_RSA_PKCS, keys.privateKey, Counting(117)), reference.Sign(nullptr, Counting(117)));
}

// A client passes on to the next mechanism when it hears CKR_MECHANISM_INVALID, and gives up on anything else.
TEST_F(QuarnRsaTest, AMechanismThatNeitherCardNorSoftwareOffersIsInvalid)
{
    const CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    const struct
    {
        Mechanism mechanism;
        CK_RV result;
    } cases[] = {
        {{CKM_SHA256_RSA_PKCS_PSS, pss}, CKR_MECHANISM_INVALID},
        {{CKM_RSA_PKCS_PSS, pss}, CKR_MECHANISM_INVALID},
        {CKM_RSA_X_509, CKR_MECHANISM_INVALID},
        // The card has the mechanism, and the key does not fit it.
        {CKM_ECDSA, CKR_KEY_TYPE_INCONSISTENT},
    };
    for (const auto& test : cases) {
        // A refused init must leave no operation open, or the following one on this session would
        // report CKR_OPERATION_ACTIVE. The signature at the end checks the same for the whole
        // table.
        EXPECT_RV(test.result, C_SignInit(session, test.mechanism.Get(), keys.privateKey)) << &test - cases;
        EXPECT_RV(test.result, C_VerifyInit(session, test.mechanism.Get(), keys.publicKey)) << &test - cases;
    }
    EXPECT_RV(CKR_MECHANISM_INVALID, C_DecryptInit(session, Mechanism(CKM_RSA_X_509).Get(), keys.privateKey));
    EXPECT_RV(CKR_MECHANISM_INVALID, C_EncryptInit(session, Mechanism(CKM_RSA_X_509).Get(), keys.publicKey));
    EXPECT_EQ(session.Sign(CKM_RSA_PKCS, keys.privateKey, Counting(117)), reference.Sign(nullptr, Counting(117)));
}

TEST_F(QuarnRsaTest, OnlyTheOneValidSignatureVerifies)
{
    const auto verify = [&](ByteView data, ByteView signature) {
        session.Verify(CKM_RSA_PKCS, keys.publicKey, data, signature);
    };
    // Applies the private key to a block of our choice without padding it, giving a signature that
    // opens to exactly that block. For 00 01 and 00 AB the middle is 128 - 2 - 2 = 124 bytes of
    // FF.
    const auto forge = [&](std::string_view start, std::string_view end) {
        const size_t padding = 128 - Hex(start).size() - Hex(end).size();
        return reference.Decrypt(RSA_NO_PADDING, Concat({Hex(start), Bytes(padding, 0xFF), Hex(end)}));
    };
    verify(Hex("AB"), forge("00 01", "00 AB"));
    // Wrong block type, a foreign byte in the padding, an extra zero before the data, a byte after
    // the data, the number zero, and the modulus itself, which is zero modulo n.
    for (const Bytes& signature : {forge("00 02", "00 AB"), forge("00 01 FE", "00 AB"), forge("00 01", "00 00 AB"),
                                   forge("00 01", "00 AB 00"), Bytes(128), reference.Number("n")})
        EXPECT_FAILS(CKR_SIGNATURE_INVALID, verify(Hex("AB"), signature));

    // The same number modulo n, in many parts: refused for its length when it takes a byte more, else for its value.
    const sim::BigNum sum = sim::ToBigNum(reference.Sign("sha1", Text("abc")));
    ASSERT_EQ(BN_add(sum.get(), sum.get(), sim::ToBigNum(reference.Number("n")).get()), 1);
    const sim::Bytes beyond = sim::FromBigNum(sum.get());
    EXPECT_FAILS(beyond.size() == 128 ? CKR_SIGNATURE_INVALID : CKR_SIGNATURE_LEN_RANGE,
                 session.Verify(CKM_SHA1_RSA_PKCS, keys.publicKey, Text("abc"), beyond, 3));
}

TEST_F(QuarnRsaTest, AnAnswerWithoutItsLeadingZerosIsPaddedAndOneWithoutSenseRefused)
{
    // Arms the replaced answer and then signs at once, so that the signature is the operation that
    // receives it.
    const auto sign = [&](sim::Bytes answer) {
        AnswerInstead(kSecurityOperation, std::move(answer));
        return session.Sign(CKM_RSA_PKCS, keys.privateKey, Hex("01"));
    };
    // 126 bytes gain two zeros in front to reach the 128 of the modulus. An empty answer and one
    // of 129 bytes cannot be made to fit.
    EXPECT_EQ(sign(sim::Bytes(126, 7)), Concat({Bytes(2), Bytes(126, 7)}));
    EXPECT_FAILS(CKR_DEVICE_ERROR, sign({}));
    EXPECT_FAILS(CKR_GENERAL_ERROR, sign(sim::Bytes(129, 7)));

    const Bytes cryptogram = reference.Encrypt(RSA_PKCS1_OAEP_PADDING, Text("abc"));
    const auto decrypt = [&](ByteView block) {
        AnswerInstead(kSecurityOperation, sim::EncodeTlv(0x80, block));
        return session.Decrypt(Oaep(), keys.privateKey, cryptogram);
    };
    const Bytes block = reference.Decrypt(RSA_NO_PADDING, cryptogram);
    // A valid OAEP block starts with 00. Without it 127 bytes remain, as from a card that drops
    // leading zeros, and the message must still come out.
    EXPECT_EQ(decrypt(ByteView(block).subspan(1)), Text("abc"));
    EXPECT_FAILS(CKR_ENCRYPTED_DATA_INVALID, decrypt({}));
    EXPECT_FAILS(CKR_ENCRYPTED_DATA_INVALID, decrypt(Bytes(129)));
}

TEST_F(QuarnTest, TheCallersPublicExponentIsUsed)
{
    Start();
    const Session session = Session::AsUser();
    // Hex 11 is 17, unlike the 01 00 01 that a generation without this attribute yields, so
    // reading it back shows that the caller's value was used.
    const KeyHandles keys = GenerateRsa(session, 1024, {{CKA_PUBLIC_EXPONENT, Hex("11")}});
    EXPECT_EQ(session.Get(keys.publicKey, CKA_PUBLIC_EXPONENT), Hex("11"));
    ExpectSignaturesHold(session, keys, ReferenceKey::From(session, keys.publicKey));
}

TEST_F(QuarnTest, APairThatTheCardCannotHoldIsRefusedBeforeAnyCommand)
{
    Start();
    const Session session = Session::AsUser();
    // Forgets the commands of the login, so that the count at the end covers the refused
    // generations alone.
    card->ClearCommands();
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, GenerateRsa(session, 1536));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, GenerateRsa(session, 1024, {{CKA_TOKEN, false}}, {{CKA_TOKEN, false}}));
    // One byte over the 40 that an identifier may have.
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, GenerateRsa(session, 1024, {}, {{CKA_ID, Bytes(41, 'a')}}));
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, GenerateEc(session, "brainpoolP256r1"));
    EXPECT_EQ(card->CountCommands(), 0U);
}

TEST_P(QuarnOnEveryLink, KeysGeneratedWithoutCkaTokenAreTokenObjects)
{
    Start();
    const Session session = Session::AsUser();
    const KeyHandles keys = session.GenerateKeyPair(
        CKM_EC_KEY_PAIR_GEN, {{CKA_EC_PARAMS, ReferenceKey::CurveId("prime256v1")}}, {{CKA_SIGN, true}});
    const CK_OBJECT_HANDLE secret = session.GenerateKey(CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, 24}});
    const CK_OBJECT_HANDLE inMemory = session.GenerateKey(CKM_DES3_KEY_GEN, {{CKA_TOKEN, false}});
    // The EC key and the AES key have two files each here. The DES3 key was made with CKA_TOKEN
    // false and adds none.
    EXPECT_THAT(applet->List(kPrivateDirectory), ElementsAre(0x0021, 0x00C1, 0x0260, 0x0340));
    EXPECT_EQ(session.Get(secret, CKA_VALUE), File("3F00 3000 3002 00C1"));
    EXPECT_EQ(session.Get(inMemory, CKA_VALUE).size(), 24U);
    ExpectSignaturesHold(session, keys, ReferenceKey::From(session, keys.publicKey));

    for (const CK_OBJECT_HANDLE key : {keys.publicKey, keys.privateKey, secret})
        session.Destroy(key);
    // Destroying the three token objects takes all their files along; 867F, the container map,
    // stays.
    EXPECT_THAT(applet->List(kPrivateDirectory), ElementsAre());
    EXPECT_THAT(applet->List(kPublicDirectory), ElementsAre(0x867F));
}

TEST_P(QuarnOnEveryLink, AFailedGenerationLeavesNothingBehind)
{
    // The card refuses each command in turn; the last rounds find none left to refuse.
    size_t failures = 0;
    // In round n the n-th command is answered with 6501, on a card started afresh.
    for (size_t n = 1; n < 70; ++n) {
        SCOPED_TRACE(n);
        Start();
        const Session session = Session::AsUser();
        AnswerInstead(std::nullopt, 0x6501, n);
        // Success means that the generation ended before its n-th command, or that it could do
        // without the refused one. Neither leaves anything to inspect.
        if (RvOf([&] { GenerateEc(session, "prime256v1", {{CKA_ID, "key"}}); }) == CKR_OK)
            continue;
        ++failures;
        EXPECT_THAT(applet->List(kPrivateDirectory), ElementsAre());
        EXPECT_THAT(applet->List(kPublicDirectory), ElementsAre(0x867F));
        // The map stores the identifier as UTF-16, so "key" would appear with zeros between its
        // letters. The explicit length of 5 keeps the string from ending at the first zero.
        EXPECT_THAT(std::string(AsText(File("3F00 3000 3001 867F"))), Not(HasSubstr(std::string("k\0e\0y", 5))));
    }
    // Guards against a loop that passes because hardly any refusal took effect.
    EXPECT_GT(failures, 20U);

    // Answers that do not fit the key asked for.
    const Session session = Session::AsUser();
    const size_t files = applet->files.size();
    // The answers are well-formed TLV whose content does not fit: a modulus of one byte, one of
    // 127 bytes where 128 were asked for, and a 33-byte compressed point where the curve's
    // uncompressed point has 65.
    const std::pair<std::function<void()>, Bytes> misfits[] = {
        {[&] { GenerateRsa(session, 1024); }, Hex("7F49 06 8101C1 820103")},
        {[&] { GenerateRsa(session, 1024); }, Concat({Hex("7F49 8184 817F"), Bytes(127, 0xC1), Hex("820103")})},
        {[&] { GenerateEc(session, "prime256v1"); }, Concat({Hex("7F49 23 8621 02"), Bytes(32, 0xC1)})},
    };
    // The instruction is the second byte of a command.
    const auto instruction = [](uint8_t ins) { return [ins](const sim::Bytes& command) { return command[1] == ins; }; };
    for (const auto& [generate, answer] : misfits) {
        AnswerInstead(kGenerateKeyPair, sim::Bytes(answer.begin(), answer.end()));
        card->ClearCommands();
        EXPECT_FAILS(CKR_DEVICE_ERROR, generate()) << ToHex(answer);
        EXPECT_EQ(applet->files.size(), files);
        // Refused before the public key is written, not by the card afterwards.
        const std::vector<sim::Bytes> sent = card->Commands();
        EXPECT_TRUE(std::none_of(std::ranges::find_if(sent, instruction(kGenerateKeyPair)), sent.end(),
                                 instruction(kCreateFile)))
            << ToHex(answer);
    }
}

TEST_P(QuarnOnEveryLink, KeysPlainTextAndRandomBytesStayOutOfTheLog)
{
    Start();
    const Session session = Session::AsUser();
    const ReferenceKey rsa = ReferenceKey::Rsa(1024);
    const ReferenceKey ec = ReferenceKey::Ec("prime256v1");
    const Bytes message = Counting(40, 0xA0);

    const LogCapture log;
    const KeyHandles keys = rsa.Import(session);
    ec.Import(session);
    session.Decrypt(CKM_RSA_PKCS, keys.privateKey, session.Encrypt(CKM_RSA_PKCS, keys.publicKey, message));
    const CK_OBJECT_HANDLE secret = session.GenerateKey(CKM_DES2_KEY_GEN, {{CKA_TOKEN, true}, {CKA_PRIVATE, false}});
    const Bytes random = session.Random(300);
    // The end of the buffer must have been filled too, not only its beginning.
    EXPECT_NE(ToBytes(ByteView(random).last(16)), Bytes(16));

    std::string text = log.Text();
    // Without spaces and in capitals, the log can be searched for the digits of ToHex however the
    // bytes were grouped.
    std::erase(text, ' ');
    std::ranges::transform(text, text.begin(), [](unsigned char letter) { return std::toupper(letter); });
    // Shows that file traffic was logged at all; without it the absence of secrets would prove
    // nothing.
    EXPECT_THAT(text, HasSubstr("3F0030003002"));
    for (const Bytes& value : {rsa.Number("d"), rsa.Number("rsa-factor1"), ec.Number("priv"), message, random,
                               session.Get(secret, CKA_VALUE)})
        EXPECT_THAT(text, Not(HasSubstr(ToHex(ByteView(value).subspan(4, 8)))));
}

} // namespace
} // namespace vk::test
