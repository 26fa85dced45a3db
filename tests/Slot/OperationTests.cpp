/*
 * Drives ciphers, digests and signatures through the C_ functions and checks which calls keep an
 * operation alive and which end it. An Init call starts an operation in the session; a size query
 * or a short buffer leaves it running, while a delivered final result or a failure ends it. With
 * binds a function to the session and its input, and FetchHesitantly takes the bound call through
 * queries, shortage and success. SlotOperations is answered by software, and SlotCardOperations
 * puts in a driver that answers first. The last tests use the operation objects directly, without
 * a session.
 */
#include "Software/SWDigestFactory.h"
#include "Software/SWSignatureFactory.h"
#include "Support/LogCapture.h"
#include "Support/ModuleTest.h"
#include "Support/TestApplet.h"

namespace vk::test {
namespace {

// NIST SP 800-38A, F.2.1.
const Bytes kAesKey = Hex("2b3f4c92420bce57e3989dce43c2c7c5");
const Bytes kPlain = Hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51");
const Bytes kCipher = Hex("7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2");
const Mechanism kCbc{CKM_AES_CBC, Counting(16)};
// FIPS 180-4, of "abc".
const Bytes kSha256 = Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
// RFC 4231, test case 2.
const Bytes kMacData = Text("what do ya want for nothing?");
const Bytes kMac = Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

const Template kAes{{CKA_CLASS, CKO_SECRET_KEY},
                    {CKA_KEY_TYPE, CKK_AES},
                    {CKA_VALUE, kAesKey},
                    {CKA_ENCRYPT, true},
                    {CKA_DECRYPT, true}};
const Template kHmac{{CKA_CLASS, CKO_SECRET_KEY},
                     {CKA_KEY_TYPE, CKK_GENERIC_SECRET},
                     {CKA_VALUE, "Jefe"},
                     {CKA_SIGN, true},
                     {CKA_VERIFY, true}};

using OutputCall = std::function<CK_RV(CK_BYTE*, CK_ULONG*)>;

// Asks for the size, twice over, then offers too little room, then enough.
Bytes FetchHesitantly(const OutputCall& call)
{
    // The two queries start from 0 and 1000 to show that the incoming length is ignored when the
    // pointer is null. The second must repeat the first answer, as a query may not consume the
    // input.
    CK_ULONG size = 0;
    EXPECT_RV(CKR_OK, call(nullptr, &size));
    CK_ULONG length = 1000;
    EXPECT_RV(CKR_OK, call(nullptr, &length));
    EXPECT_EQ(length, size);

    // With a size of 0 the extra 100 bytes still give a real pointer; a null one would turn the
    // last call into another query.
    Bytes out(size + 100);
    // Nothing is shorter than an empty result, and size - 1 would wrap to a huge length. For 32
    // bytes the calls offer 31, then 132.
    if (size > 0) {
        length = size - 1;
        EXPECT_RV(CKR_BUFFER_TOO_SMALL, call(out.data(), &length));
        EXPECT_EQ(length, size);
    }
    length = Len(out);
    EXPECT_RV(CKR_OK, call(out.data(), &length));
    EXPECT_EQ(length, size);
    out.resize(size);
    return out;
}

// Holds one key for ciphers and one for MACs, both made anew in the fixture's session for each
// test. The two With overloads differ in whether the function takes input.
class SlotOperations : public TestTokenTest
{
public:
    // C_Decrypt, C_Digest, C_Sign and the cipher updates share this signature. The lambda copies
    // the view, not the bytes, so the input must outlive the last call.
    OutputCall With(decltype(&C_Encrypt) function, ByteView in) const
    {
        return [=, this](CK_BYTE* out, CK_ULONG* length) { return function(session, Ptr(in), Len(in), out, length); };
    }
    OutputCall With(decltype(&C_EncryptFinal) function) const
    {
        return [=, this](CK_BYTE* out, CK_ULONG* length) { return function(session, out, length); };
    }

    void ExpectEnded(decltype(&C_EncryptFinal) function) const
    {
        CK_ULONG length = 0;
        EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, function(session, nullptr, &length));
    }

    CK_OBJECT_HANDLE aes = session.Create(kAes);
    CK_OBJECT_HANDLE hmac = session.Create(kHmac);
};

TEST_F(SlotOperations, SizeQueriesKeepASinglePartCipherAndItsResult)
{
    ASSERT_RV(CKR_OK, C_EncryptInit(session, kCbc.Get(), aes));
    ASSERT_RV(CKR_OK, C_DecryptInit(session, kCbc.Get(), aes));
    EXPECT_EQ(FetchHesitantly(With(C_Encrypt, kPlain)), kCipher);
    EXPECT_EQ(FetchHesitantly(With(C_Decrypt, kCipher)), kPlain);
    ExpectEnded(C_EncryptFinal);
    ExpectEnded(C_DecryptFinal);
}

TEST_F(SlotOperations, SizeQueriesNeverFeedAPartTwiceEvenWhenItYieldsNothing)
{
    const struct
    {
        decltype(&C_EncryptInit) init;
        decltype(&C_EncryptUpdate) update;
        decltype(&C_EncryptFinal) final;
        ByteView in;
        ByteView out;
    } ways[] = {{C_EncryptInit, C_EncryptUpdate, C_EncryptFinal, kPlain, kCipher},
                {C_DecryptInit, C_DecryptUpdate, C_DecryptFinal, kCipher, kPlain}};
    for (const auto& way : ways) {
        ASSERT_RV(CKR_OK, way.init(session, kCbc.Get(), aes));
        // Five bytes fill no block, so both the query and the real call report 0, and the next
        // part needs them: 5 + 27 makes 32. Had the queries fed them too, the blocks would shift
        // and the output differ.
        EXPECT_EQ(FetchHesitantly(With(way.update, way.in.first(5))), Bytes());
        EXPECT_EQ(FetchHesitantly(With(way.update, way.in.subspan(5))), ToBytes(way.out));
        EXPECT_EQ(FetchHesitantly(With(way.final)), Bytes());
        ExpectEnded(way.final);
    }
}

TEST_F(SlotOperations, CiphersWriteToAnyBufferEvenOneThatHoldsTheInput)
{
    constexpr ptrdiff_t kInput = 64;
    for (const auto function : {C_Encrypt, C_EncryptUpdate}) {
        // Input sits at 64 to 95. Shifts -64 and 32 keep the output clear of it, 0 writes in
        // place, and -5 and 5 overlap in part, where output written too early would spoil input
        // still to be read.
        for (const ptrdiff_t shift : {-64, -5, 0, 5, 32}) {
            for (const CK_ULONG room : {32, 64}) {
                Bytes memory(192);
                std::ranges::copy(kPlain, memory.begin() + kInput);
                // A session for each round, since C_EncryptUpdate leaves its operation running.
                // The key was made in the fixture's session and is usable here too.
                const Session own;
                ASSERT_RV(CKR_OK, C_EncryptInit(own, kCbc.Get(), aes));

                CK_BYTE* const in = &memory[kInput];
                CK_ULONG length = room;
                ASSERT_RV(CKR_OK, function(own, in, 32, in + shift, &length));
                EXPECT_EQ(ToBytes({in + shift, length}), kCipher) << shift << ' ' << room;
            }
        }
    }
}

TEST_F(SlotOperations, FailedDecryptionLeavesNoPlainTextBehind)
{
    ASSERT_RV(CKR_OK, C_DecryptInit(session, kCbc.Get(), aes));
    Bytes out(64);
    CK_ULONG length = Len(out);
    // 17 bytes are one full block and a stray byte. The first block could be decrypted before the
    // length is found wrong, so the buffer must still hold zeros.
    EXPECT_RV(CKR_FUNCTION_FAILED, C_Decrypt(session, Ptr(kCipher), 17, out.data(), &length));
    EXPECT_EQ(out, Bytes(64));
    ExpectEnded(C_DecryptFinal);
}

TEST_F(SlotOperations, DigestsAndSignaturesConsumeNothingUntilThereIsRoom)
{
    ASSERT_RV(CKR_OK, C_DigestInit(session, Mechanism(CKM_SHA256).Get()));
    ASSERT_RV(CKR_OK, C_DigestUpdate(session, Ptr("a"), 1));
    // The refused Init must not disturb the running hash; the digest of "a" and "bc" below still
    // equals that of "abc".
    EXPECT_RV(CKR_OPERATION_ACTIVE, C_DigestInit(session, Mechanism(CKM_MD5).Get()));
    EXPECT_EQ(FetchHesitantly(With(C_Digest, AsBytes("bc"))), kSha256);
    ExpectEnded(C_DigestFinal);

    ASSERT_RV(CKR_OK, C_SignInit(session, Mechanism(CKM_SHA256_HMAC).Get(), hmac));
    EXPECT_EQ(FetchHesitantly(With(C_Sign, kMacData)), kMac);
    ExpectEnded(C_SignFinal);

    EXPECT_EQ(session.Digest(CKM_SHA256, Text("abc"), 2), kSha256);
    EXPECT_EQ(session.Sign(CKM_SHA256_HMAC, hmac, kMacData, 5), kMac);
}

TEST_F(SlotOperations, VerificationEndsWhateverItsResult)
{
    // A MAC of SHA-256 has 32 bytes: 33 is reported as a wrong length, 32 zeros as a wrong value.
    EXPECT_FAILS(CKR_SIGNATURE_LEN_RANGE, session.Verify(CKM_SHA256_HMAC, hmac, kMacData, Bytes(33)));
    EXPECT_FAILS(CKR_SIGNATURE_INVALID, session.Verify(CKM_SHA256_HMAC, hmac, kMacData, Bytes(32)));
    EXPECT_FAILS(CKR_SIGNATURE_INVALID, session.Verify(CKM_SHA256_HMAC, hmac, kMacData, Bytes(32), 5));
    // These run on the same session right after the failures, which works because a failed
    // verification ends its operation.
    session.Verify(CKM_SHA256_HMAC, hmac, kMacData, kMac, 5);
    session.Verify(CKM_SHA256_HMAC, hmac, kMacData, kMac);
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, C_VerifyUpdate(session, Ptr("a"), 1));
}

TEST_F(SlotOperations, BadArgumentEndsTheOperation)
{
    CK_BYTE bytes[32] = {};
    CK_ULONG length = sizeof bytes;
    const Mechanism mac(CKM_SHA256_HMAC);
    const auto encrypt = [&] { return C_EncryptInit(session, kCbc.Get(), aes); };
    const auto digest = [&] { return C_DigestInit(session, Mechanism(CKM_SHA256).Get()); };
    const auto sign = [&] { return C_SignInit(session, mac.Get(), hmac); };
    const auto verify = [&] { return C_VerifyInit(session, mac.Get(), hmac); };
    const std::pair<std::function<CK_RV()>, std::function<CK_RV()>> cases[] = {
        {encrypt, [&] { return C_Encrypt(session, bytes, 0, bytes, &length); }},
        {encrypt, [&] { return C_EncryptUpdate(session, nullptr, 16, bytes, &length); }},
        {encrypt, [&] { return C_EncryptUpdate(session, bytes, 16, bytes, nullptr); }},
        {encrypt, [&] { return C_EncryptFinal(session, bytes, nullptr); }},
        {digest, [&] { return C_DigestUpdate(session, nullptr, 1); }},
        {digest, [&] { return C_DigestFinal(session, bytes, nullptr); }},
        {sign, [&] { return C_SignUpdate(session, bytes, 0); }},
        {sign, [&] { return C_SignFinal(session, bytes, nullptr); }},
        {verify, [&] { return C_VerifyFinal(session, nullptr, 32); }},
    };
    for (const auto& [init, call] : cases) {
        ASSERT_RV(CKR_OK, init());
        EXPECT_RV(CKR_ARGUMENTS_BAD, call());
        // The same bad call now gives another error, so the operation is gone and its absence is
        // noticed before the arguments are looked at.
        EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, call());
    }
}

TEST_F(SlotOperations, KeyMustAllowItsUse)
{
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT,
                 session.Encrypt(kCbc, session.Create(kAes.With({{CKA_ENCRYPT, false}})), kPlain));
    // A missing usage attribute refuses the key as false does.
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT, session.Decrypt(kCbc, session.Create(kAes.Without(CKA_DECRYPT)), kPlain));
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT,
                 session.Sign(CKM_SHA256_HMAC, session.Create(kHmac.Without(CKA_SIGN)), kMacData));
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT,
                 session.Verify(CKM_SHA256_HMAC, session.Create(kHmac.Without(CKA_VERIFY)), kMacData, kMac));
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, session.Encrypt(kCbc, 999, kPlain));
}

// The token declines all, so software alone decides: the mechanism first, the key only for a mechanism it has.
TEST_F(SlotOperations, AMechanismThatNeitherSideOffersIsInvalidWhateverTheKey)
{
    // Both usage flags are set, so a refusal of this key below cannot come from its permissions.
    const CK_OBJECT_HANDLE rsa = session.Create({{CKA_CLASS, CKO_PUBLIC_KEY},
                                                 {CKA_KEY_TYPE, CKK_RSA},
                                                 {CKA_MODULUS, Counting(128, 0x80)},
                                                 {CKA_PUBLIC_EXPONENT, Hex("01 00 01")},
                                                 {CKA_ENCRYPT, true},
                                                 {CKA_VERIFY, true}});
    const struct
    {
        CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        CK_RV result;
    } cases[] = {
        {C_VerifyInit, CKM_RSA_X_509, rsa, CKR_MECHANISM_INVALID},
        {C_VerifyInit, CKM_SHA256_RSA_PKCS, rsa, CKR_MECHANISM_INVALID},
        {C_EncryptInit, CKM_RSA_X_509, rsa, CKR_MECHANISM_INVALID},
        {C_EncryptInit, CKM_RSA_PKCS, aes, CKR_MECHANISM_INVALID},
        {C_SignInit, CKM_SHA256_HMAC, aes, CKR_KEY_TYPE_INCONSISTENT},
        {C_VerifyInit, CKM_SHA256_HMAC, rsa, CKR_KEY_TYPE_INCONSISTENT},
        {C_EncryptInit, CKM_AES_CBC, rsa, CKR_KEY_TYPE_INCONSISTENT},
    };
    // Taken by reference, because the address minus the array gives the row's index for the
    // message.
    for (const auto& test : cases)
        EXPECT_RV(test.result, test.init(session, Mechanism(test.mechanism).Get(), test.key)) << &test - cases;
}

// The same holds for the key calls: a template that software could not serve is no reason to hide that neither side
// has the mechanism.
TEST_F(SlotOperations, AKeyMechanismThatNeitherSideOffersIsInvalidWhateverTheTemplate)
{
    // Allowed to wrap, unwrap, derive and be extracted, so that nothing but the mechanism is left
    // to refuse.
    const Template gost{{CKA_CLASS, CKO_SECRET_KEY},
                        {CKA_KEY_TYPE, CKK_GOST28147},
                        {CKA_GOST28147_PARAMS, "06 07 2A 85 03 02 02 1F 01"_hex},
                        {CKA_VALUE, Counting(32)},
                        {CKA_WRAP, true},
                        {CKA_UNWRAP, true},
                        {CKA_EXTRACTABLE, true},
                        {CKA_DERIVE, true}};
    const CK_OBJECT_HANDLE key = session.Create(gost);
    const Template generated{{CKA_VALUE_LEN, 32}};
    const Template generic{{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GENERIC_SECRET}};
    for (const bool onToken : {false, true}) {
        SCOPED_TRACE(onToken);
        const Template made = generic.With({{CKA_TOKEN, onToken}});
        EXPECT_FAILS(CKR_MECHANISM_INVALID,
                     session.GenerateKey(CKM_GENERIC_SECRET_KEY_GEN, generated.With({{CKA_TOKEN, onToken}})));
        EXPECT_FAILS(CKR_MECHANISM_INVALID, session.Unwrap(CKM_AES_KEY_WRAP, key, Counting(40), made));
        EXPECT_FAILS(CKR_MECHANISM_INVALID, session.Derive({CKM_AES_ECB_ENCRYPT_DATA, Counting(16)}, key, made));
    }
    EXPECT_FAILS(CKR_MECHANISM_INVALID, session.Wrap(CKM_AES_KEY_WRAP, key, key));
}

// Reverses its input and appends a byte at the end; it takes single-part calls only.
class CardCipher : public ICryptoOperation
{
public:
    bool IsMultiPartSupported() const override { return false; }
    size_t GetBlockSize() const override { return 1; }

private:
    // Update gives back as many bytes as it takes; the closing FF comes from DoFinal. So 01 02
    // becomes 02 01, then FF.
    size_t GetUpdateBound(size_t inLength) const override { return inLength; }
    void DoInit() override {}
    size_t DoUpdate(ByteView in, MutableByteView out) override { return CopyTo(out, Reversed(in)); }
    size_t DoFinal(MutableByteView out) override { return CopyTo(out, "FF"_hex); }
};

// OnCard names each call so that a test can make it fail through token.FailNext. Encryption
// ignores mechanism and key, which makes the card's answer easy to tell from real AES.
class CryptoApplet : public TestApplet
{
public:
    using TestApplet::TestApplet;

    Offer<std::unique_ptr<ICryptoOperation>> CreateEncryptOperation(const CK_MECHANISM&, const ObjectPtr&) override
    {
        return OnCard("Encrypt", [] { return std::make_unique<CardCipher>(); });
    }
    Offer<std::unique_ptr<IDigestOperation>> CreateDigestOperation(const CK_MECHANISM& mechanism) override
    {
        return OnCard("Digest", [&] { return TestApplet::CreateDigestOperation(mechanism); });
    }
    Offer<> GenerateRandom(MutableByteView out) override
    {
        OnCard("Random", [&] { std::ranges::fill(out, 4); });
        return {};
    }
};

class SlotCardOperations : public SlotOperations
{
public:
    // The base has already opened a session and made keys with the old driver. The session is
    // closed before the driver changes, and aes is made again after the restart; hmac is not, so
    // tests here cannot rely on it.
    SlotCardOperations()
    {
        session.Close();
        token.UseDriver<CryptoApplet>();
        Restart();
        session = Session();
        aes = session.Create(kAes);
    }
};

TEST_F(SlotCardOperations, SoftwareStepsInOnlyWhenTheDriverDeclines)
{
    EXPECT_EQ(session.Encrypt(kCbc, aes, Hex("01 02")), Hex("02 01 FF"));
    // For a cipher these three codes mean that the driver declines, and software takes over. The
    // device error below reaches the caller instead.
    for (const CK_RV rv : {CKR_FUNCTION_NOT_SUPPORTED, CKR_MECHANISM_INVALID, CKR_KEY_TYPE_INCONSISTENT}) {
        token.FailNext("Encrypt", rv);
        EXPECT_EQ(session.Encrypt(kCbc, aes, kPlain), kCipher);
    }
    token.FailNext("Encrypt", CKR_DEVICE_ERROR);
    EXPECT_FAILS(CKR_DEVICE_ERROR, session.Encrypt(kCbc, aes, kPlain));
    // Which codes count as declining depends on the call: a digest has no key, so a key error is
    // passed on, and Random passes on CKR_MECHANISM_INVALID.
    token.FailNext("Digest", CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT, session.Digest(CKM_SHA256, kPlain));

    EXPECT_EQ(session.Random(16), Bytes(16, 4));
    token.FailNext("Random", CKR_FUNCTION_NOT_SUPPORTED);
    // Neither the card's row of fours nor an untouched buffer, so software must have filled it.
    EXPECT_THAT(session.Random(16), testing::Not(testing::AnyOf(Bytes(16, 4), Bytes(16))));
    token.FailNext("Random", CKR_MECHANISM_INVALID);
    EXPECT_FAILS(CKR_MECHANISM_INVALID, session.Random(16));
}

TEST_F(SlotCardOperations, ResultIsKeptWhenOnlyItsLastBlockFindsNoRoom)
{
    ASSERT_RV(CKR_OK, C_EncryptInit(session, kCbc.Get(), aes));
    // Two bytes hold the reversed input but not the FF behind it, three in all. The retry must
    // still give all three, with the input used once.
    Bytes out(2);
    CK_ULONG length = 2;
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, With(C_Encrypt, "01 02"_hex)(out.data(), &length));
    EXPECT_EQ(FetchHesitantly(With(C_Encrypt, "01 02"_hex)), Hex("02 01 FF"));
}

TEST_F(SlotCardOperations, SinglePartOperationRefusesUpdates)
{
    ASSERT_RV(CKR_OK, C_EncryptInit(session, kCbc.Get(), aes));
    CK_ULONG length = 0;
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, With(C_EncryptUpdate, kPlain)(nullptr, &length));
    ExpectEnded(C_EncryptFinal);
}

TEST(CipherOperation, KeepsItsLastBlockAndTakesNoInputAfterIt)
{
    CardCipher cipher;
    EXPECT_FAILS(CKR_GENERAL_ERROR, cipher.Update("01"_hex));
    cipher.Init();
    EXPECT_FAILS(CKR_GENERAL_ERROR, cipher.Init());

    CK_BYTE last = 0;
    CK_ULONG length = 0;
    // This query already produces the last block and keeps it, so input is refused from here on.
    // It also sets length to 1, which is the room the next call has.
    EXPECT_EQ(cipher.Final(nullptr, length), ICryptoOperation::Outcome::SizeReported);
    EXPECT_FAILS(CKR_GENERAL_ERROR, cipher.Update("01"_hex));
    EXPECT_EQ(cipher.Final(&last, length), ICryptoOperation::Outcome::Delivered);
    EXPECT_EQ(last, 0xFF);
}

TEST(OperationStates, DigestsAndSignaturesRefuseCallsOutOfTurnAndSaySo)
{
    const LogCapture log(LogLevel::Messages);
    const auto digest = SWDigestFactory::Create(*Mechanism(CKM_SHA256).Get());
    EXPECT_FAILS(CKR_GENERAL_ERROR, digest->Update(kMacData));
    EXPECT_TRUE(log.Contains("Digest operation not initialized"));
    digest->Init();
    EXPECT_FAILS(CKR_GENERAL_ERROR, digest->Init());
    EXPECT_TRUE(log.Contains("Digest operation already initialized"));
    digest->Update(Text("abc"));
    EXPECT_EQ(digest->Final(), kSha256);
    // Final puts the object out of use, just as SignFinal does below, where even the correct MAC
    // is refused.
    EXPECT_FAILS(CKR_GENERAL_ERROR, digest->Final());

    const auto mac = SWSignatureFactory::Create(*Mechanism(CKM_SHA256_HMAC).Get(), kHmac.ToList());
    EXPECT_FAILS(CKR_GENERAL_ERROR, mac->Update(kMacData));
    EXPECT_TRUE(log.Contains("Signature operation not initialized"));
    mac->Init();
    EXPECT_FAILS(CKR_GENERAL_ERROR, mac->Init());
    EXPECT_TRUE(log.Contains("Signature operation already initialized"));
    mac->Update(kMacData);
    EXPECT_EQ(mac->SignFinal(), kMac);
    EXPECT_FAILS(CKR_GENERAL_ERROR, mac->VerifyFinal(kMac));
}

} // namespace
} // namespace vk::test
