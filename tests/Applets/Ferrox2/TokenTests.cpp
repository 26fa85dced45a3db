/*
 * Drives the module's token and session calls against a simulated FX2 card and compares what the
 * caller is told with what the card then holds. Each test works from both ends: it changes the
 * applet's fields or plants an answer to one command, makes a call, and reads the return value,
 * the flags or the applet's state. The slot's login and the card's own verified state are
 * separate, and much of the code checks that they stay in step. Tries, limits and PIN values are
 * shared through the applet, so the order of the calls within a test matters.
 */
#include "Applets/Ferrox2/Fx2Test.h"

namespace vk::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using Fx2Token = Fx2Test;

// Masks out the flags that do not depend on the user PIN's counter, so that the comparisons see
// only the three that do.
constexpr CK_FLAGS kPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

TEST_F(Fx2Token, DescribesItself)
{
    const CK_TOKEN_INFO info = token.Info();
    EXPECT_EQ(Unpadded(info.label), "FX2");
    EXPECT_EQ(Unpadded(info.model), "Velkor GOST 2");
    EXPECT_EQ(Unpadded(info.serialNumber), "010203040A0B0C0D");
    EXPECT_EQ(info.flags, CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_WRITE_PROTECTED);
    EXPECT_EQ(info.firmwareVersion.major, 2);
    EXPECT_EQ(info.firmwareVersion.minor, 5);
    EXPECT_EQ(info.ulFreePrivateMemory, 0x12000U);
    EXPECT_EQ(token.MechanismInfo(CKM_GOSTR3411_12_512_HMAC).flags, 0x2801U);
    EXPECT_EQ(token.MechanismInfo(CKM_VK_CERTIFICATE_VERIFY).flags, 0x2001U);

    // Of the two initialisation flags only the token's depends on this field; the user PIN's
    // remains.
    applet.directoryAccess.reset();
    EXPECT_EQ(token.Info().flags & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED), CKF_USER_PIN_INITIALIZED);

    // A refusal of this command is tolerated: the call still succeeds and merely stops reporting
    // the user PIN as initialised. The refused selection further down is not, since without it
    // there is no applet to describe.
    Answer("80 38 20"_hex, 0x6D00);
    EXPECT_EQ(token.Info().flags, CKF_LOGIN_REQUIRED | CKF_WRITE_PROTECTED);
    card.FailAt(1, sim::fault::Status(0x6A82), "00 A4"_hex);
    EXPECT_FAILS(CKR_TOKEN_NOT_RECOGNIZED, token.Info());
}

TEST_F(Fx2Token, InitialisingLeavesWhatAReadyCardHolds)
{
    // Taken before anything is created, so the comparison at the end shows that the data object
    // and the key pair are gone and that nothing else was left changed.
    const sim::Bytes ready = card.Snapshot();
    session.Login();
    session.Create(Data("old"));
    GeneratePair();
    // PKCS #11 does not let a token be initialised while a session with it is open.
    session.Close();

    token.Init(kSoPin, "FX2");
    EXPECT_FALSE(applet.IsVerified(PinId::So));
    // 0x102 is CKR_USER_PIN_NOT_INITIALIZED. Initialising drops the user PIN, so the SO has to set
    // it again before the card can equal the snapshot.
    EXPECT_FAILS(0x102, Session::AsUser());
    Session::AsSo().InitPin(kUserPin);
    EXPECT_EQ(card.Snapshot(), ready);

    session = Session::AsUser();
    token.Control(VK_CTRL_SET_LABEL, AsBytes("Ключ"));
    // The card keeps the label in Windows-1251, one byte a letter: CA, EB, FE and F7 are the four
    // letters, and 20 is the first of the padding spaces. Reading it back must give the UTF-8 text
    // again.
    EXPECT_EQ(ToHex(ByteView(applet.label).first(5)), "CAEBFEF720");
    EXPECT_EQ(token.Label(), "Ключ");
}

TEST_F(Fx2Token, WrongPinsCountDownUntilThePukUnblocks)
{
    session.Login(CKU_SO, kSoPin);
    token.ControlRecord(VK_CTRL_FX2_SET_PUK, PukInfo{nullptr, 0, Ptr("puk-puk"), 7});
    session.Logout();

    applet.userPin.maxTries = 3;
    // With three tries, the first failure leaves two and sets only COUNT_LOW, the second leaves
    // one and adds FINAL_TRY, and the third leaves none, so LOCKED takes the place of FINAL_TRY.
    for (const CK_FLAGS expected : {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
                                    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED}) {
        // The attempt that uses up the last try is still reported as a wrong PIN; CKR_PIN_LOCKED
        // comes from the next one, even with the right PIN.
        EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_USER, "not the PIN"));
        EXPECT_EQ(token.Info().flags & kPinFlags, expected);
    }
    EXPECT_FAILS(CKR_PIN_LOCKED, session.Login());

    EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_VK_USER4, "not the PUK"));
    // Presenting the PUK as this user type unblocks the PIN but logs nobody in: the session stays
    // public and an ordinary login has to follow.
    session.Login(CKU_VK_USER4, "puk-puk");
    EXPECT_EQ(session.State(), CKS_RW_PUBLIC_SESSION);
    session.Login();
    // The wrong PUK before it is not counted, only the unblocking that succeeded.
    EXPECT_EQ(token.Query<ExtendedInfo>(VK_CTRL_FX2_GET_EXTENDED_INFO).unlockCount, 1U);
}

// Selecting another applet of the card ends the FX2 applet's login and whatever it was computing.
TEST_F(Fx2Token, AnotherAppletOfTheCardCostsNeitherTheLoginNorACorrectResult)
{
    session.Close();
    Pull();
    card.Add<TestToken>();
    // The fixture goes on owning the card, so the shared pointer gets a deleter that does nothing;
    // the default one would delete an object that it does not own.
    Insert(std::shared_ptr<sim::Card>(&card, [](sim::Card*) {}));
    session = Session::AsUser();
    const KeyHandles pair = GeneratePair();
    const OpenSSLKey judge(k2001, session.Get(pair.publicKey, CKA_VALUE));
    const Session other = Session::AsUser(1);
    const Bytes message = Counting(100);
    const Bytes hash = ToBytes(sim::Digest("md_gost94", message));

    // Every round takes the login away on the card and expects the next calls to work as if
    // nothing had happened. The second shows that a login restored once can be restored again, and
    // the counter afterwards that no try was spent on it.
    for (int round = 0; round < 2; ++round) {
        other.Find();
        EXPECT_FALSE(applet.IsVerified(PinId::User));
        EXPECT_EQ(session.Find({{CKA_CLASS, CKO_PRIVATE_KEY}}), Handles{pair.privateKey});
        EXPECT_TRUE(judge.Verifies(message, session.Sign(CKM_GOSTR3410, pair.privateKey, hash)));
    }
    EXPECT_EQ(applet.userPin.failedTries, 0);

    ASSERT_RV(CKR_OK, C_DigestInit(session, Mechanism(CKM_GOSTR3411_12_256).Get()));
    other.Find();
    Bytes digest(32);
    CK_ULONG length = Len(digest);
    // The digest begun before the switch cannot be continued. It has to fail, because a value
    // computed from a lost state would look like a valid hash.
    EXPECT_RV(CKR_FUNCTION_FAILED, C_Digest(session, Ptr(hash), Len(hash), digest.data(), &length));

    // A PIN changed behind the slot's back costs one try, and the slot's login ends.
    applet.userPin.value = sim::FromText("changed elsewhere");
    other.Find();
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Sign(CKM_GOSTR3410, pair.privateKey, hash));
    EXPECT_EQ(session.State(), CKS_RW_PUBLIC_SESSION);
    // A second switch gives the module another occasion to present the outdated PIN. The counter
    // stays at 1 because the first refusal ended the login.
    other.Find();
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Sign(CKM_GOSTR3410, pair.privateKey, hash));
    EXPECT_EQ(applet.userPin.failedTries, 1);
}

TEST_F(Fx2Token, PinsReachTheCardInItsOwnForm)
{
    card.ClearCommands();
    // Five and 33 characters lie outside the accepted range. The third PIN is long enough, but its
    // last character has no code in the card's single-byte character set.
    EXPECT_FAILS(CKR_PIN_LEN_RANGE, session.Login(CKU_USER, "12345"));
    EXPECT_FAILS(CKR_PIN_LEN_RANGE, session.Login(CKU_USER, std::string(33, '1')));
    EXPECT_FAILS(CKR_PIN_INVALID, session.Login(CKU_USER, "12345中"));
    EXPECT_FAILS(CKR_USER_TYPE_INVALID, session.Login(CKU_VK_SO_RESPONSE, kSoPin));
    // All four were turned down in the module, so none could cost a try.
    EXPECT_EQ(card.CountCommands(), 0U);

    session.Login();
    session.SetPin(kUserPin, "пароль");
    // Six Cyrillic letters take twelve bytes in UTF-8 but six on the card, again in Windows-1251.
    EXPECT_EQ(ToHex(applet.userPin.value), "EFE0F0EEEBFC");
    EXPECT_TRUE(applet.IsVerified(PinId::User));
    session.Logout();
    EXPECT_FALSE(applet.IsVerified(PinId::User));

    session.Login(CKU_SO, kSoPin);
    const std::string exact(32, 's');
    session.SetPin(kSoPin, exact);
    EXPECT_EQ(applet.soPin.value, sim::FromText(exact));
    // An SO PIN of 32 bytes is stored as it is. One of 33 is too long for that, and the card gets
    // its GOST R 34.11-94 digest instead, which is 32 bytes again.
    session.SetPin(exact, exact + "s");
    EXPECT_EQ(applet.soPin.value, sim::Digest("md_gost94", AsBytes(exact + "s")));
}

TEST_F(Fx2Token, CardIsNotLeftAuthenticatedBehindTheSlotsBack)
{
    // Nobody is logged in to the slot in this test when a call begins, so a PIN left verified on
    // the card would be an authentication that the slot does not know of. Each planted error has
    // to end with the card unverified.
    Answer("80 3C 10"_hex, 0x6709);
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Login(CKU_SO, kSoPin));
    EXPECT_FALSE(applet.IsVerified(PinId::So));

    Answer("80 0A 20"_hex, 0x671E);
    EXPECT_FAILS(CKR_PIN_INVALID, session.SetPin(kUserPin, "abcdef"));
    EXPECT_FALSE(applet.IsVerified(PinId::User));

    // This error does not fail the call: the new PIN is in force, and the module gives up the
    // card's authentication instead.
    Answer("80 4C 40"_hex, 0x6711);
    session.SetPin(kUserPin, "abcdef");
    EXPECT_EQ(applet.userPin.value, sim::FromText("abcdef"));
    EXPECT_FALSE(applet.IsVerified(PinId::User));

    session.Close();
    EXPECT_FAILS(CKR_DEVICE_MEMORY, token.Init(kSoPin, "new"));
    EXPECT_FALSE(applet.IsVerified(PinId::So));
}

TEST_F(Fx2Token, CardsStatusWordsBecomeTheirReturnValues)
{
    // As the card's manual lists them; words that it does not list are general errors.
    const std::pair<uint16_t, CK_RV> commandWords[] = {
        {0x6701, 0x102}, {0x6702, 0xA2},  {0x6703, 0xA4}, {0x6704, 0xA0},  {0x6705, 0x101}, {0x6706, 0x80000011},
        {0x6707, 0x05},  {0x6708, 0x60},  {0x6709, 0x31}, {0x670A, 0xC0},  {0x670B, 0x21},  {0x670C, 0x103},
        {0x670D, 0x63},  {0x670E, 0x101}, {0x670F, 0x05}, {0x6710, 0x05},  {0x6711, 0x31},  {0x6712, 0x05},
        {0x6714, 0x82},  {0x6717, 0x82},  {0x6719, 0x82}, {0x671A, 0x101}, {0x671C, 0x31},  {0x671D, 0x05},
        {0x671E, 0xA1},  {0x671F, 0xA3},  {0x6720, 0x05}, {0x6D00, 0x05},  {0x6A82, 0x05},
    };
    session.Login();
    // Fetching random bytes is merely the carrier: its command is answered with each word in turn.
    // The right-hand numbers are PKCS #11 return values, such as 0xA0 for CKR_PIN_INCORRECT and
    // 0x05 for CKR_GENERAL_ERROR.
    for (const auto& [word, expected] : commandWords) {
        Answer("80 3E D0"_hex, word);
        EXPECT_FAILS(expected, session.Random(8)) << std::hex << word;
    }

    // Those of the channel's key confirmation.
    const std::pair<uint16_t, CK_RV> setUpWords[] = {
        {0x6701, 0xA3}, {0x6703, 0xA4}, {0x6704, 0xA0}, {0x6702, 0x05}, {0x671A, 0x05}, {0x6A82, 0x05},
    };
    session.Logout();
    // From here the login runs through the channel, where the same word can mean something else:
    // 6701 becomes CKR_PIN_EXPIRED (0xA3) instead of 0x102, and 6702 and 671A fall back to a
    // general error.
    UseChannelAtLogin();
    for (const auto& [word, expected] : setUpWords) {
        Answer("80 4E 20"_hex, word);
        EXPECT_FAILS(expected, session.Login()) << std::hex << word;
    }
}

TEST_F(Fx2Token, UserReceivesAPukFromTheCard)
{
    // The record offers ten bytes of the eleven. The last is a guard that must keep its dash,
    // whatever the card returns.
    Bytes puk(11, '-');
    const PukInfo request{nullptr, 0, puk.data(), 10};
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, token.ControlRecord(VK_CTRL_FX2_SET_PUK, request));
    session.Login();
    // The first is set, the second replaces it.
    for (int round = 0; round < 2; ++round) {
        token.ControlRecord(VK_CTRL_FX2_SET_PUK, request);
        EXPECT_EQ(puk, Concat({applet.puk.value, AsBytes("-")}));
    }

    // Eleven bytes in answer to a request for ten must be refused before they are copied, or the
    // guard would be overwritten.
    Answer("80 0A 20"_hex, sim::Bytes(11, '1'));
    EXPECT_FAILS(CKR_GENERAL_ERROR, token.ControlRecord(VK_CTRL_FX2_SET_PUK, request));
    EXPECT_EQ(puk.back(), '-');
}

TEST_F(Fx2Token, BadControlDataNeverReachesTheCard)
{
    EXPECT_FAILS(CKR_USER_TYPE_INVALID, SetSignaturePin("signing"));
    session.Login();
    card.ClearCommands();

    CK_BYTE* pin = Ptr("123456");
    // Setting a PUK wants the first pair of the record empty and a second buffer of at least six
    // bytes. Unblocking takes the first pair either wholly absent or complete: a pointer without a
    // length, or a length without a pointer, is refused.
    const struct
    {
        CK_ULONG operation;
        PukInfo record;
        CK_RV result;
    } cases[] = {
        {VK_CTRL_FX2_SET_PUK, {nullptr, 0, nullptr, 6}, CKR_ARGUMENTS_BAD},
        {VK_CTRL_FX2_SET_PUK, {pin, 6, pin, 6}, CKR_ARGUMENTS_BAD},
        {VK_CTRL_FX2_SET_PUK, {nullptr, 0, pin, 5}, CKR_PIN_LEN_RANGE},
        {VK_CTRL_FX2_UNBLOCK_PIN, {nullptr, 0, nullptr, 6}, CKR_PIN_INVALID},
        {VK_CTRL_FX2_UNBLOCK_PIN, {nullptr, 6, pin, 6}, CKR_PIN_LEN_RANGE},
        {VK_CTRL_FX2_UNBLOCK_PIN, {pin, 0, pin, 6}, CKR_PIN_LEN_RANGE},
        {VK_CTRL_FX2_SET_USER_PIN_POLICY, {}, CKR_DATA_LEN_RANGE},
        {VK_CTRL_FX2_CHECK_PROTECTED_CHANNEL, {}, CKR_DATA_LEN_RANGE},
        {VK_CTRL_FX2_CREATE_SM_KEY_PAIR, {}, CKR_USER_TYPE_INVALID},
        {VK_CTRL_PKI_GET_CHALLENGE, {}, CKR_FUNCTION_NOT_SUPPORTED},
    };
    for (const auto& test : cases)
        EXPECT_FAILS(test.result, token.ControlRecord(test.operation, test.record)) << &test - cases;
    // The policy's number is kept in three bits, so 7 is the largest that fits and 8 must be
    // refused rather than cut off.
    EXPECT_FAILS(CKR_DATA_INVALID, token.ControlRecord(VK_CTRL_FX2_SET_USER_PIN_POLICY, PinPolicy{{}, 8}));

    CK_ULONG length = 0;
    // A null buffer asks only for the size, which the module knows without the card.
    EXPECT_RV(CKR_OK, C_vkCtrl(0, VK_CTRL_FX2_GET_EXTENDED_INFO, nullptr, &length));
    EXPECT_EQ(length, sizeof(ExtendedInfo));
    EXPECT_EQ(card.CountCommands(), 0U);
}

TEST_F(Fx2Token, PoliciesAndCountersShowInTheExtendedInformation)
{
    session.Login(CKU_SO, kSoPin);
    token.ControlRecord(VK_CTRL_FX2_SET_USER_PIN_POLICY, PinPolicy{{1, 0, 1, 0, 1}, 3});
    token.ControlRecord(VK_CTRL_FX2_SET_USER_SIGN_PIN_POLICY, PinPolicy{{2, 1, 0, 0, 0}, 7});
    // The number fills the top three bits and flag i is bit i. For the first policy 3 is 011 and
    // the flags give 10101, together 0x75. For the second 7 is 111 and only flag 1 counts, since a
    // 2 is not taken as set: 111 00010 is 0xE2.
    EXPECT_EQ(applet.userPin.policy, 0x75);
    EXPECT_EQ(applet.signaturePin.policy, 0xE2);
    EXPECT_TRUE(token.Info().flags & CKF_USER_PIN_TO_BE_CHANGED);

    applet.userPin.failedTries = 1;
    applet.signaturePin.maxTries = 5;
    applet.signaturePin.failedTries = 2;
    applet.puk = {.value = sim::FromText("puk-puk"), .maxTries = 6, .failedTries = 3};
    // The two bytes differ, so a count read in the wrong byte order would show.
    applet.unlockCount = 0x0102;
    applet.flag10 = 1;
    const auto info = token.Query<ExtendedInfo>(VK_CTRL_FX2_GET_EXTENDED_INFO);
    const std::vector<CK_ULONG> numbers = {info.userPinInitialized,  info.userPinMaxTries,
                                           info.userPinFailedTries,  info.userSignPinInitialized,
                                           info.userSignPinMaxTries, info.userSignPinFailedTries,
                                           info.pukInitialized,      info.pukMaxTries,
                                           info.pukFailedTries,      info.flag10,
                                           info.pukEnabled,          info.unlockCount,
                                           info.userPinPolicy.value, info.userSignPinPolicy.value};
    EXPECT_THAT(numbers, ElementsAre(1, 10, 1, 0, 5, 2, 1, 6, 3, 1, 1, 0x0102, 3, 7));
    EXPECT_EQ(ToHex(info.version), "020507");
    EXPECT_EQ(ToHex(info.userPinPolicy.flags), "0100010001");
    EXPECT_EQ(ToHex(info.userSignPinPolicy.flags), "0001000000");
    EXPECT_TRUE(Equal(info.personalization, applet.personalisation));
    EXPECT_TRUE(Equal(info.checkSum, applet.checksum));

    EXPECT_EQ(token.Query(VK_CTRL_FX2_GET_CHECKSUM),
              ToBytes(sim::Digest("md_gost94", Concat({applet.checksum, applet.serialNumber}))));
    // The serial number's eight bytes travel in the command, and the final 20 asks for 32 bytes,
    // the length of the digest.
    EXPECT_THAT(card.Commands(), Contains(sim::FromHex("80 38 40 00 08 010203040A0B0C0D 20")));
    // One byte short, the field no longer fits the structure, and the query must fail instead of
    // returning a partly filled one.
    applet.personalisation.pop_back();
    EXPECT_FAILS(CKR_GENERAL_ERROR, token.Query(VK_CTRL_FX2_GET_EXTENDED_INFO));
}

TEST_F(Fx2Token, SecretsStayOutOfTheLog)
{
    const LogCapture log;
    // The three patterns start at different values, so a match in the log tells which secret got
    // there.
    const Bytes imported = Counting(32, 0x40);
    const Bytes plain = Counting(16, 0x80);
    const Bytes contents = Counting(16, 0xA0);

    session.Login(CKU_SO, kSoPin);
    session.GenerateKey(CKM_GOST28147_KEY_GEN,
                        {{CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_GOST28147_PARAMS, OID::kGost28147CryptoProA}});
    Import(SecretKey(imported));
    const CK_OBJECT_HANDLE sessionKey = LoadSessionKey(Counting(32));
    const KeyHandles pair = GeneratePair(k2001, {}, {{CKA_ALWAYS_AUTHENTICATE, true}});
    const Bytes random = session.Random(16);
    session.Encrypt(CKM_GOST28147, sessionKey, plain);

    // The channel dumps what it is about to encrypt.
    UseChannelAtLogin();
    session.Logout();
    session.Login();
    Bytes puk(8);
    token.ControlRecord(VK_CTRL_FX2_SET_PUK, PukInfo{nullptr, 0, puk.data(), 8});
    SetSignaturePin("signing");
    session.Login(CKU_CONTEXT_SPECIFIC, "signing");
    session.Sign(CKM_GOSTR3410, pair.privateKey, Bytes(32, 7));
    const Bytes derived = session.Get(Derive(pair.privateKey, pair.publicKey, Counting(8, 1)), CKA_VALUE);
    session.Create(Data("private", contents).With({{CKA_PRIVATE, true}}));
    StartOver();
    session.FindOne({{CKA_VALUE, contents}});

    std::string text = log.Text();
    // The dumps separate bytes with spaces, which would hide a secret from a search for its
    // unbroken hex string.
    std::erase(text, ' ');
    // Proves that the log does hold the channel's plain commands. Without it, the searches below
    // would also succeed on an empty log.
    EXPECT_NE(text.find("PlainC-APDU(len:005):8038200000"), std::string::npos);
    for (const Bytes& secret : {Text(kUserPin), ToBytes(applet.soPin.value), Text("signing"), puk, imported, plain,
                                contents, random, derived, ToBytes(applet.keys.at(1).secret)})
        EXPECT_EQ(text.find(ToHex(secret)), std::string::npos) << ToHex(secret);
}

} // namespace
} // namespace vk::test
