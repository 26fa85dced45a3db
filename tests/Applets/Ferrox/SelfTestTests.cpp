/*
 * Checks when the module tests the card and what it holds back until the card has passed. The
 * basic test comes before the PIN is presented, and the extended one before the first signature is
 * handed out. The fixture has already logged in, so a test of the login stage has to restart the
 * module first. Faults set on the applet make single checks fail, while counts of commands and
 * leftover objects show how far the module went.
 */
#include "Applets/Ferrox/SelfTestVectors.h"
#include "FerroxTest.h"
#include "sim/Crypto.h"

namespace vk::test {
namespace {

using Faults = sim::fx1::Faults;
using testing::IsEmpty;
using testing::SizeIs;

TEST_F(Ferrox, InitialisationFlagsChooseTheSelfTests)
{
    struct Case
    {
        CK_FLAGS flags;
        size_t selfTests, verifications, signatures;
    };
    NewPair();
    // With no flags the extended test adds one self-test command, two verifications and one
    // signature to the two that the caller asks for. The second Sign adds nothing, as the test has
    // passed by then.
    for (const Case& row :
         {Case{0, 11, 2, 3}, {CKF_VK_NO_EXTENDED_TESTS, 10, 0, 2}, {CKF_VK_DEVELOPER_MODE, 0, 0, 2}}) {
        SCOPED_TRACE(row.flags);
        card.ClearCommands();
        Reopen(row.flags);
        const CK_OBJECT_HANDLE key = session.FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}});
        session.Sign(CKM_GOSTR3410, key, digest);
        session.Sign(CKM_GOSTR3410, key, digest);
        EXPECT_EQ(card.CountCommands(kAnySelfTest), row.selfTests);
        EXPECT_EQ(card.CountCommands(Hex("80 14 22")), row.verifications);
        EXPECT_EQ(card.CountCommands(kSign), row.signatures);
    }

    token.Control(VK_CTRL_DO_TESTS_FX1);
    // The last row left the module in developer mode with a count of 0, so all 11 commands come
    // from this request.
    EXPECT_EQ(card.CountCommands(kAnySelfTest), 11u) << "on request, even in developer mode";
}

TEST_F(Ferrox, CardThatFailsItsSelfTestIsNotGivenThePin)
{
    const Faults faults[] = {{.spoiledSelfTest = 0x10}, {.spoiledSelfTest = 0x20},     {.spoiledSelfTest = 0x30},
                             {.spoiledSelfTest = 0x40}, {.acceptsWrongTestPin = true}, {.acceptsAnySignature = true}};
    card.ClearCommands();
    session.Close();
    Restart();
    // A session without login, so that each Login below has to run the basic test itself.
    session = Session();
    for (const Faults& fault : faults) {
        applet.faults = fault;
        EXPECT_FAILS(CKR_FUNCTION_FAILED, session.Login()) << &fault - faults;
    }
    applet.faults = {};
    card.FailAt(2, sim::fault::Status(0x6DA4), Hex("80 18 50"));
    EXPECT_FAILS(CKR_PIN_LOCKED, session.Login());
    // The count covers all the failed logins above. The Login that follows must succeed, so an
    // earlier failure is not held against the card.
    EXPECT_EQ(card.CountCommands(kVerifyPin), 0u);
    session.Login();
}

TEST_F(Ferrox, SettingReplacesTheVectors)
{
    const auto known = FX1::SelfTestVectors::Load();
    const Bytes pin = Text("102030");
    const Bytes check = ToBytes(ByteView(sim::Digest("md_gost94", pin)).first(8));
    // The order of the parts is the format of the setting, and a part that is moved would be read
    // as another.
    const std::string vectors =
        ToHex(Concat({known.hash, known.signingKey, known.nonce, known.signature, known.verifyingKey, known.peerKey,
                      known.ownKey, known.ukm, known.agreedKey, known.cipherKey, known.block, known.cipherResult,
                      known.firstInput, known.secondInput, known.thirdInput, known.longResult, check, pin}));
    const auto testWith = [&](const std::string& value) {
        const ScopedVariable setting("VKPKCS11_FX1_SELF_TEST_VECTORS", value);
        card.ClearCommands();
        token.Control(VK_CTRL_DO_TESTS_FX1);
    };

    testWith(vectors);
    // One try uses the right PIN, and one wrong try is made for each of the digits 1, 2 and 3 in
    // 102030.
    EXPECT_EQ(card.CountCommands(Hex("80 18 50")), 1u + 3) << "a digit that is 0 already cannot be made wrong";
    // Dropping two digits removes one byte, and the setting must be refused before a self-test
    // command is sent.
    EXPECT_FAILS(CKR_FUNCTION_FAILED, testWith(vectors.substr(2)));
    EXPECT_EQ(card.CountCommands(kAnySelfTest), 0u);
}

TEST_F(Ferrox, FirstSignatureIsWithheldUntilTheExtendedTestPasses)
{
    const KeyHandles keys = NewPair();
    for (const Faults& fault :
         {Faults{.repeatsRandom = true}, {.repeatsSignatures = true}, {.spoilsSignatures = true}}) {
        applet.faults = fault;
        // A failed test does not count as done, so each Sign runs it again and meets the next
        // fault.
        EXPECT_FAILS(CKR_FUNCTION_FAILED, session.Sign(CKM_GOSTR3410, keys.privateKey, digest));
    }
    applet.faults = {};
    session.Sign(CKM_GOSTR3410, keys.privateKey, digest);
}

TEST_F(Ferrox, KeyWithoutItsPublicHalfIsTestedThroughATemporaryPair)
{
    const KeyHandles keys = NewPair();
    session.Destroy(keys.publicKey);
    for (const Faults& fault :
         {Faults{.repeatsSignatures = true}, {.shortensSignatures = true}, {.spoilsSignatures = true}}) {
        applet.faults = fault;
        // Set after the assignment above, which would reset it. Faults start with the next key to
        // be made, so they hit the temporary pair and not the key under test.
        applet.faults.firstFaultyKey = applet.nextId;
        EXPECT_FAILS(CKR_FUNCTION_FAILED, session.Sign(CKM_GOSTR3410, keys.privateKey, digest));
        EXPECT_THAT(applet.objects, SizeIs(1));
    }

    applet.faults = {};
    const LogCapture log;
    // Here the third signing command fails, yet Sign must succeed and leave only a log entry.
    card.FailAt(3, sim::fault::Status(0x6D06), kSign);
    session.Sign(CKM_GOSTR3410, keys.privateKey, digest);
    EXPECT_TRUE(log.Contains("Exception CK_RV=00000006 suppressed"));

    Reopen();
    session.Sign(CKM_GOSTR3410, session.FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}}), digest);
    EXPECT_THAT(applet.objects, SizeIs(1));
}

TEST_P(FerroxOnEither, StirringTheGeneratorLeavesNoKeys)
{
    token.Control(VK_CTRL_INIT_FX1_PRNG);
    const std::vector<Bytes> signings = Sent(kSign);
    // The set drops repeats, so a size of 10 means ten different signing commands.
    EXPECT_THAT(std::set(signings.begin(), signings.end()), SizeIs(10));

    card.FailAt(4, sim::fault::Status(0x6F00), kSign);
    EXPECT_FAILS(CKR_GENERAL_ERROR, token.Control(VK_CTRL_INIT_FX1_PRNG));
    applet.faults.shortensSignatures = true;
    EXPECT_FAILS(CKR_DEVICE_ERROR, token.Control(VK_CTRL_INIT_FX1_PRNG));
    // Covers one complete run and two that broke off.
    EXPECT_THAT(applet.objects, IsEmpty());

    session.Logout();
    card.ClearCommands();
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, token.Control(VK_CTRL_INIT_FX1_PRNG));
    // The refusal must come before a command of any kind reaches the card.
    EXPECT_THAT(Sent(), IsEmpty());
}

} // namespace
} // namespace vk::test
