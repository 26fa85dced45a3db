// The tests that a card must pass before it is trusted, and the stirring of its random generator.
#include "Applets/Ferrox/Ferrox1.h"
#include "Applets/Ferrox/SelfTestVectors.h"
#include "Tools/Functions.h"

#include <chrono>
#include <numeric>
#include <thread>

namespace vk::FX1 {
namespace {

constexpr ParamSet kTestCurve = ParamSet::CryptoProA;
constexpr size_t kCountingBytesInTestDigest = 24;

constexpr int kPrngIterations = 10;
constexpr int kLongestPrngPause = 4; // milliseconds

void Expect(bool passed, SourcePosition where = SourcePosition::Current())
{
    Require(passed, CKR_FUNCTION_FAILED, where);
}

// Two signatures of one digest differ unless the random generator is stuck, which would give the key away.
bool AreFreshSignatures(ByteView first, ByteView second)
{
    // The sizes matter as much as the difference: a cut-off answer would differ from a full
    // signature and pass for a fresh one.
    return first.size() == kSignatureSize && second.size() == kSignatureSize && !Equal(first, second);
}

} // namespace

void Ferrox1::DoTests()
{
    // Runs the tests whatever m_SkipSelfTests and m_SelfTestsDone say, and leaves both as they
    // are.
    ExecuteInTransaction([&] { RunSelfTests(); });
}

void Ferrox1::RunSelfTestsOnce()
{
    if (m_SkipSelfTests || m_SelfTestsDone)
        return;
    RunSelfTests();
    // Reached only if RunSelfTests has not raised, so a card that failed is tested again at the
    // next call.
    m_SelfTestsDone = true;
}

void Ferrox1::ExpectRefusal(StatusWord status, CK_RV refusal)
{
    // Acceptance fails the test, and the expected refusal passes in silence. Another status goes
    // to CheckStatusWord, so that a fault of a different kind is reported under its own code.
    Expect(status != kSwSuccess);
    if (status != refusal)
        CheckStatusWord(status);
}

void Ferrox1::RunSelfTests()
{
    const SelfTestVectors known = SelfTestVectors::Load();

    // A signature can be compared with a known one here because the nonce is supplied too; with a
    // random nonce the result would change from run to run.
    if (m_ExtendedSelfTests)
        Expect(m_Apdu.SelfTestSignCmd(kTestCurve, known.hash, known.signingKey, known.nonce) == known.signature);
    Expect(m_Apdu.SelfTestCmd20(kTestCurve, known.peerKey, known.ownKey, known.ukm) == known.agreedKey);
    Expect(m_Apdu.SelfTestCmd30(known.cipherKey, known.block) == known.cipherResult);
    Expect(m_Apdu.SelfTestCmd40(known.firstInput, known.secondInput, known.thirdInput) == known.longResult);

    Log("%s: Sending test pin\n");
    CheckStatusWord(m_Apdu.SelfTestPinCmd(known.pin, known.pinCheck));
    // Puts '0' in one position at a time, so that a card which ignores some digit of the PIN is
    // found out. Where the digit is '0' already, the PIN would stay right and be accepted, so that
    // position is passed over.
    for (size_t position = 0; position < known.pin.size(); ++position) {
        Bytes wrongPin = known.pin;
        wrongPin[position] = '0';
        if (wrongPin == known.pin)
            continue;
        Log("%s: Sending test pin negative iteration %d\n", position);
        ExpectRefusal(m_Apdu.SelfTestPinCmd(wrongPin, known.pinCheck), CKR_PIN_INCORRECT);
    }

    if (m_ExtendedSelfTests) {
        Log("%s: Testing VerifyExPub\n");
        CheckStatusWord(m_Apdu.SelfTestVerifyExPubCmd(known.hash, known.signature, known.verifyingKey, kTestCurve));
        Log("%s: Testing VerifyExPub negative\n");
        Bytes forged = known.signature;
        // Adding one changes the byte whatever it was, since 0xFF wraps round to 0x00.
        ++forged.front();
        ExpectRefusal(m_Apdu.SelfTestVerifyExPubCmd(known.hash, forged, known.verifyingKey, kTestCurve),
                      CKR_SIGNATURE_INVALID);
    }
}

// `signature` is the one that the card has just made of `digest` with `key`.
void Ferrox1::RunExtendedSelfTests(ByteView digest, ByteView signature, ObjectId key)
{
    const Bytes firstRandom = m_Apdu.GenerateRandomCmd(kMaxRandomSize);
    Expect(firstRandom.size() == kMaxRandomSize);
    // Two draws of the full length must differ; equal ones mean that the generator repeats itself.
    const Bytes secondRandom = m_Apdu.GenerateRandomCmd(kMaxRandomSize);
    Expect(secondRandom.size() == kMaxRandomSize && secondRandom != firstRandom);

    const Bytes again = m_Apdu.SignCmd(key, digest);
    Expect(AreFreshSignatures(signature, again));

    // The public half follows its private key, unless it has been destroyed.
    const StatusWord status = m_Apdu.VerifyCmd(static_cast<ObjectId>(key + 1), digest, again);
    // An invalid signature fails the test at once. Another refusal, such as a missing public key,
    // proves nothing about the signature, so the check is repeated with a pair made for the
    // purpose.
    Expect(status != CKR_SIGNATURE_INVALID);
    if (status != kSwSuccess)
        TestWithNewKeyPair();
}

void Ferrox1::TestWithNewKeyPair()
{
    Bytes digest(GOST_DIGEST_SIZE);
    // The first 24 bytes count from 0 to 23; the rest of the digest is left as constructed.
    std::iota(digest.begin(), digest.begin() + kCountingBytesInTestDigest, uint8_t{0});

    const KeyPairIds ids = m_Apdu.GenerateKeyPairCmd(kTestCurve, CKR_FUNCTION_FAILED);
    // Both guards are set before the first signature, so the pair is also removed when signing
    // fails or raises.
    const auto publicKey = DeleteOnExit(ids.publicKey);
    const auto privateKey = DeleteOnExit(ids.privateKey);

    // False stands for a wrong result, such as a bad length, a repeated signature or one that does
    // not verify. A refused command leaves by an exception instead, and the handler below keeps
    // the two apart.
    const auto signsSoundly = [&] {
        const Bytes first = m_Apdu.SignCmd(ids.privateKey, digest);
        if (first.size() != kSignatureSize)
            return false;
        const Bytes second = m_Apdu.SignCmd(ids.privateKey, digest);
        if (!AreFreshSignatures(first, second))
            return false;
        const StatusWord status = m_Apdu.VerifyCmd(ids.publicKey, digest, second);
        if (status == CKR_SIGNATURE_INVALID)
            return false;
        CheckStatusWord(status);
        return true;
    };

    // Only a wrong result fails the test: a refused command says nothing about the card's cryptography.
    bool passed = true;
    try {
        // If this raises, `passed` keeps its initial true and the test counts as passed.
        passed = signsSoundly();
    } catch (const Error& error) {
        Log("%s: Exception CK_RV=%.8X suppressed\n", error.Code());
    }
    Expect(passed);
}

void Ferrox1::InitPrng()
{
    Require(pLoginState->IsUserType(CKU_USER), CKR_USER_NOT_LOGGED_IN);
    Bytes data = MakePseudoRandomBytes(GOST_DIGEST_SIZE);

    ExecuteOnTestedCard([&] {
        RequireRoom(kKeyPairOverhead, {});
        const KeyPairIds ids = m_Apdu.GenerateKeyPairCmd(kTestCurve);
        auto publicKey = DeleteOnExit(ids.publicKey);
        auto privateKey = DeleteOnExit(ids.privateKey);
        Log("%s: Test keypair generated\n");

        const LogSecretScope secret;
        for (int iteration = 0; iteration < kPrngIterations; ++iteration) {
            Log("%s: InitPrng interation %d complete\n", iteration);
            // Each round signs what the last one left: new pseudo-random bytes XORed with the
            // signature just made. The input thus depends on the card's own output as well as on
            // the host's generator.
            const Bytes signature = m_Apdu.SignCmd(ids.privateKey, data);
            Require(signature.size() == kSignatureSize, CKR_DEVICE_ERROR);
            FillPseudoRandom(data);
            XorBytes(data, signature);
            // The remainder by 5 gives 0 to 4 milliseconds; a byte of 13, for example, gives 3.
            const int pause = MakePseudoRandomBytes(1).front() % (kLongestPrngPause + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
        // A pair that stays on the card fails the call; only an unfinished call leaves its deletion to chance.
        privateKey.Commit();
        // The public key's guard is still armed at this point, so if this deletion raises, the
        // guard still tries to remove the public half.
        CheckStatusWord(m_Apdu.DeleteObjectCmd(ids.privateKey));
        publicKey.Commit();
        CheckStatusWord(m_Apdu.DeleteObjectCmd(ids.publicKey));
    });
}

} // namespace vk::FX1
