/*
 * Drives a simulated Ferrox card through PKCS #11 calls and checks both ends: what the caller gets
 * back, and what the applet holds or which commands reached the card. The fixture supplies the
 * card, its token and a session; a test changes the applet's state directly or arms a fault with
 * card.FailAt, then makes a call. Many of the tests concern the login, for the module keeps the
 * PIN and presents it again when the card has lost its login. Tests on FerroxOnEither run under
 * both protocols, those on Ferrox once.
 */
#include "FerroxTest.h"

namespace vk::test {

INSTANTIATE_TEST_SUITE_P(Protocols, FerroxOnEither, testing::Values(sim::Protocol::T0, sim::Protocol::T1),
                         [](const auto& row) { return row.param == sim::Protocol::T0 ? "T0" : "T1"; });

namespace {

using testing::ElementsAre;

// These masks cut the PIN state out of the token's flags, so that a comparison also proves the
// absence of the bits it does not name.
constexpr CK_FLAGS kUserPinState = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoPinState = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

TEST_P(FerroxOnEither, DescribesItself)
{
    applet.SetFreeMemory(0x1234);
    const CK_TOKEN_INFO info = token.Info();
    EXPECT_EQ(Unpadded(info.label), "FX1");
    EXPECT_EQ(Unpadded(info.model), "Pravel GOST");
    EXPECT_EQ(Unpadded(info.serialNumber), sim::fx1::kSerialNumber);
    EXPECT_EQ(+info.flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
    EXPECT_THAT(
        (std::array{+info.ulFreePublicMemory, +info.ulTotalPrivateMemory, +info.ulMinPinLen, +info.ulMaxPinLen}),
        ElementsAre(0x1234, 73728, 6, 32));
    EXPECT_EQ(+token.MechanismInfo(CKM_GOSTR3411).flags, CK_FLAGS{0x401});
    EXPECT_EQ(+token.MechanismInfo(CKM_CMS_SIG).flags, CK_FLAGS{0x801});
}

TEST_P(FerroxOnEither, FactoryCardBecomesAReadyOne)
{
    // The blank card goes into the second reader and is reached as slot 1, while the fixture's own
    // card stays as the model for the comparison at the end.
    const sim::Card& blank = Insert("fx1-blank", kSecondReader, GetParam());
    EXPECT_FALSE(Token(1).Info().flags & CKF_TOKEN_INITIALIZED);
    Token(1).Init(kSoPin, "FX1");
    Session::AsSo(1).InitPin(kUserPin);
    EXPECT_EQ(blank.Snapshot(), card.Snapshot());
}

TEST_P(FerroxOnEither, LabelIsKeptInWindows1251)
{
    token.Control(VK_CTRL_SET_LABEL, Text("Ключ 1"));
    // The four Cyrillic letters take one byte each here, so the text is 6 bytes long and 26 spaces
    // fill the label up to 32.
    EXPECT_EQ(ToBytes(applet.label), Concat({Hex("CA EB FE F7 20 31"), Bytes(26, ' ')}));
    Reopen();
    EXPECT_EQ(token.Label(), "Ключ 1");
}

TEST_P(FerroxOnEither, PinChangesLocksAndIsSetAnew)
{
    const std::string longest(32, 'x');
    session.SetPin(kUserPin, longest);
    session.Logout();
    EXPECT_FALSE(applet.LoggedIn());

    for (int tries = 1; tries <= 10; ++tries) {
        EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login());
        // Tries 1 to 8 report just the low count, try 9 adds the final-try flag and try 10 the
        // lock. The low-count flag stays on throughout, and the SO's bits must stay clear.
        const CK_FLAGS last = tries == 10 ? CKF_USER_PIN_LOCKED : tries == 9 ? CKF_USER_PIN_FINAL_TRY : 0;
        EXPECT_EQ(token.Info().flags & (kUserPinState | kSoPinState), CKF_USER_PIN_COUNT_LOW | last) << tries;
    }
    // Even the right PIN is refused once the counter has run out.
    EXPECT_FAILS(CKR_PIN_LOCKED, session.Login(CKU_USER, longest));

    // Nine failures leave the SO one try, which the right PIN below then uses.
    applet.soPin.failures = 9;
    EXPECT_EQ(token.Info().flags & kSoPinState, CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY);
    session.Login(CKU_SO, kSoPin);
    session.SetPin(kSoPin, "officer");
    // The card's login is dropped after the PIN change, so InitPin succeeds only if the module now
    // keeps "officer" and no longer the old SO PIN.
    applet.LoseLogin();
    session.InitPin("abcdef");
    session.Logout();
    session.Login(CKU_USER, "abcdef");
}

TEST_F(Ferrox, PinOfWrongLengthIsNeverSent)
{
    session.Logout();
    card.ClearCommands();
    // Lengths 5 and 33 lie just outside the range of 6 to 32 that the token reports.
    for (const std::string& pin : {std::string(5, '1'), std::string(33, '1')}) {
        EXPECT_FAILS(CKR_PIN_LEN_RANGE, session.Login(CKU_USER, pin));
        EXPECT_FAILS(CKR_PIN_LEN_RANGE, session.SetPin(pin, kUserPin));
        EXPECT_FAILS(CKR_PIN_LEN_RANGE, session.SetPin(kUserPin, pin));
    }
    // C_InitToken is refused while a session is open, which would hide the length check.
    session.Close();
    EXPECT_FAILS(CKR_PIN_LEN_RANGE, token.Init("12345", "label"));
    EXPECT_EQ(card.CountCommands(), 0u);
}

TEST_P(FerroxOnEither, LostLoginIsRestored)
{
    // Drops the applet's login immediately before the call and passes on its result, so the call
    // has to renew the login by itself.
    const auto afterLoss = [&](auto call) {
        applet.LoseLogin();
        return call();
    };
    const KeyHandles keys = afterLoss([&] { return NewPair(); });
    const Bytes peer = session.Get(keys.publicKey, CKA_VALUE);
    const CK_OBJECT_HANDLE object = afterLoss([&] { return session.Create(Data(digest)); });
    afterLoss([&] { session.Set(object, {{CKA_LABEL, "new"}}); });
    afterLoss([&] { session.Destroy(object); });
    afterLoss([&] { session.Derive(Agreement(peer, Counting(8)), keys.privateKey, {{CKA_TOKEN, false}}); });
    // A reset of the whole card, not just a lost login, comes before the signature.
    sim::service::ResetCard(kReader);
    session.Sign(CKM_GOSTR3410, keys.privateKey, digest);
    // The key pair is what remains: the data object was destroyed, and the derived key was a
    // session object.
    EXPECT_EQ(applet.objects.size(), 2u);
}

TEST_F(Ferrox, StaleCachedPinCostsOneTry)
{
    // The PIN changes on the card alone, so the one the module keeps is now wrong.
    applet.userPin.value = sim::FromText("changed");
    applet.LoseLogin();
    // The first call presents the kept PIN and loses a try. The other two must fail without
    // presenting it, or the counter would reach 3 and a few more calls would lock the PIN.
    for (int i = 0; i < 3; ++i)
        EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Create(Data(digest)));
    EXPECT_EQ(applet.userPin.failures, 1);
    session.Login(CKU_USER, "changed");
    session.Create(Data(digest));
}

// Whatever else ends a renewed login, it ends the slot's too: the cached PIN is not presented at every call.
TEST_F(Ferrox, FailedRenewalOfTheLoginForgetsIt)
{
    const sim::Hook failures[] = {sim::fault::Status(0x6A80), sim::fault::TransmitFailure()};
    // The loop variable must be a reference: its address minus the array's start gives the index
    // shown in the trace.
    for (const sim::Hook& failure : failures) {
        SCOPED_TRACE(&failure - failures);
        applet.LoseLogin();
        card.FailAt(1, failure, kVerifyPin);
        EXPECT_NE(RvOf([&] { session.Create(Data(digest)); }), CKR_OK);
        EXPECT_EQ(session.State(), CKS_RW_PUBLIC_SESSION);

        card.ClearCommands();
        EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Create(Data(digest)));
        EXPECT_EQ(card.CountCommands(kVerifyPin), 0u);
        // Logs in anew so that the next fault again meets a login to renew.
        session.Login();
    }
}

TEST_F(Ferrox, OfficersPinIsNeverPresentedAsTheUsers)
{
    session.Logout();
    session.Login(CKU_SO, kSoPin);
    card.ClearCommands();
    // Creating the object needs the user's login. The module holds a PIN, but it is the SO's, and
    // presenting it would cost the user a try.
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Create(Data(digest)));
    EXPECT_EQ(card.CountCommands(kVerifyPin), 0u);
    EXPECT_EQ(session.State(), CKS_RW_SO_FUNCTIONS);
}

TEST_F(Ferrox, CompanionAppletMakesRoomForALogin)
{
    const Bytes select = ToBytes(kSelectFx1);
    const Bytes companion = Hex("00 A4 04 00 0A F2 6E 31 C8 5D 01 03 01 01 02");
    const Bytes verify = Concat({Hex("80 10 20 00 0A 01 08"), Text(kUserPin)});
    for (const uint16_t refusal : std::array<uint16_t, 2>{0x6D31, 0x6F00}) {
        session.Logout();
        applet.faults.crampedVerification = refusal;
        card.ClearCommands();
        session.Login();
        // After the refusal the module selects the companion, sends it one command, returns to its
        // own applet and repeats the verification. It then undoes the step with a second companion
        // command and ends with its own applet selected, as later calls expect.
        EXPECT_THAT(Sent(), ElementsAre(select, verify, companion, Hex("80 10 20 00 01 01"), select, verify, companion,
                                        Hex("80 10 10 00 01 01"), select));
    }

    session.Logout();
    EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_USER, "wrong pin"));
    card.ClearCommands();
    card.FailAt(1, sim::fault::Status(0x6A82), companion);
    EXPECT_FAILS(CKR_GENERAL_ERROR, session.Login());
    // When the companion cannot be selected, the login stops there and the PIN is not sent a
    // second time.
    EXPECT_THAT(Sent(), ElementsAre(select, verify, companion));
}

TEST_F(Ferrox, StatusWordsBecomeReturnValues)
{
    // The status 0x6A82 has no return value of its own here and comes out unchanged as the CK_RV.
    const std::pair<uint16_t, CK_RV> onCommand[] = {
        {0x6600, CKR_FUNCTION_CANCELED},
        {0x6985, CKR_PIN_INCORRECT},
        {0x6F00, CKR_GENERAL_ERROR},
        {0x6D06, CKR_FUNCTION_FAILED},
        {0x6A82, 0x6A82},
        {0x0000, CKR_DEVICE_ERROR},
    };
    for (const auto& row : onCommand) {
        card.FailAt(1, sim::fault::Status(row.first), kRandom);
        EXPECT_FAILS(row.second, session.Random(8));
    }

    // The same status means something else when it answers the selection of the applet: 0x6A82
    // then says that the token is not recognised.
    card.FailAt(1, sim::fault::Status(0x6A82), kSelectFx1);
    EXPECT_FAILS(CKR_TOKEN_NOT_RECOGNIZED, session.Random(8));
    card.FailAt(1, sim::fault::Status(0x6A80), kSelectFx1);
    EXPECT_FAILS(CKR_FUNCTION_FAILED, session.Random(8));
    card.FailAt(1, Answers(Bytes(22)), Hex("80 15 10 00"));
    EXPECT_FAILS(CKR_DEVICE_ERROR, token.Info());
    card.FailAt(1, Answers(Bytes(32)), Hex("80 17 10 00"));
    EXPECT_FAILS(CKR_FUNCTION_FAILED, token.Info());
}

TEST_P(FerroxOnEither, SecretsStayOutOfTheLog)
{
    const KeyHandles keys = NewPair();
    const Bytes peer = session.Get(keys.publicKey, CKA_VALUE);
    const LogCapture log;

    // The code below uses these by index: 5 is an object's first value, 6 its replacement and 7
    // the digested message. Adding a secret before them would shift the indices.
    std::vector<Bytes> secrets{Text(kUserPin),     Text(kSoPin),       Text("new user"),   Text("set by SO"),
                               session.Random(16), Counting(16, 0x40), Counting(16, 0x60), Counting(16, 0x80)};
    session.Set(session.Create(Data(secrets[5]).With({{CKA_PRIVATE, true}})), {{CKA_VALUE, secrets[6]}});
    secrets.push_back(session.Digest(CKM_GOSTR3411, secrets[7]));
    for (const CK_ULONG kdf : {CKD_NULL, CKD_CPDIVERSIFY_KDF}) {
        const auto key = session.Derive(Agreement(peer, Counting(8), kdf), keys.privateKey, {{CKA_TOKEN, true}});
        secrets.push_back(session.Get(key, CKA_VALUE));
    }
    session.Find();
    session.Create(Data(Counting(16, 0xA0)));
    session.SetPin(kUserPin, "new user");
    session.Close();
    token.Init(kSoPin, "label");
    Session::AsSo().InitPin("set by SO");

    std::string text = log.Text();
    // The log's hex dumps have spaces between bytes, while ToHex is searched for without them.
    std::erase(text, ' ');
    EXPECT_THAT(text, testing::HasSubstr(ToHex(Counting(4, 0xA0)))) << "a public object shows how bytes are dumped";
    for (const Bytes& secret : secrets) {
        // Looking for the first and last five bytes also finds a secret that was dumped in part or
        // broken across lines.
        for (const ByteView part : {ByteView(secret).first(5), ByteView(secret).last(5)})
            EXPECT_EQ(text.find(ToHex(part)), text.npos) << ToHex(secret);
    }
}

} // namespace
} // namespace vk::test
