/*
 * Exercises logging in, changing, unlocking and expiring PINs on a simulated Quarn card, by PIN,
 * by finger and by the SO's challenge and response. Start puts in a card with a given profile; the
 * tests then make the card forget, refuse or alter something and compare the module's session
 * state with the card's verified objects and remaining tries. The common thread is that the module
 * keeps a login and presents it again when the card has lost it. That may neither spend a try
 * needlessly nor leave the two sides disagreeing. Tests on QuarnOnEveryLink run once for each kind
 * of link, with or without secure messaging.
 */
#include "Applets/Quarn/Finger.h"
#include "Applets/Quarn/QuarnTest.h"
#include "sim/Crypto.h"

namespace vk::test {
namespace {

using namespace sim::quarn;
using testing::HasSubstr;
using testing::Not;

// The flags that depend on the state of the user PIN; a comparison under this mask ignores the
// rest of the token's flags.
constexpr CK_FLAGS kUserPinState =
    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED;

// Takes the user's login both in the module and on the card.
void WritePrivateObject(const Session& session)
{
    session.Create({{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_VALUE, "value"}});
}

// Answers the card's challenge in place of a PIN. The key of eight characters is repeated three
// times to fill the 24 bytes of triple DES; with equal parts this comes to single DES under that
// key.
void LoginWithResponse(const Session& session, std::string_view key = kSoPin)
{
    const Bytes challenge = Token().Query(VK_CTRL_PKI_GET_CHALLENGE);
    const ByteView k = AsBytes(key);
    session.Login(CKU_VK_SO_RESPONSE, AsText(sim::Encrypt("des-ede3", sim::Join(k, k, k), {}, challenge)));
}

TEST_P(QuarnOnEveryLink, WrongPinsLockTheUserOutUntilTheSoUnlocks)
{
    Start({.userTries = 3});
    const Session session;
    // Three tries give two plain refusals, and the one that uses up the last try already reports
    // the lock.
    const std::pair<CK_RV, CK_FLAGS> attempts[] = {
        {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {CKR_PIN_LOCKED, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED},
    };
    for (const auto& attempt : attempts) {
        EXPECT_FAILS(attempt.first, session.Login(CKU_USER, "wrong"));
        EXPECT_EQ(token.Info().flags & kUserPinState, attempt.second);
    }
    EXPECT_FAILS(CKR_PIN_LOCKED, session.Login());
    // Unlocking is the SO's right alone: without a login it fails as not logged in, and further
    // down the user is refused for being the wrong type.
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, token.Control(VK_CTRL_PKI_UNLOCK_USER_PIN));

    session.Login(CKU_SO, kSoPin);
    token.Control(VK_CTRL_PKI_UNLOCK_USER_PIN);
    session.Logout();
    EXPECT_FALSE(applet->IsVerified(id::kSo));
    EXPECT_EQ(token.Info().flags & kUserPinState, 0U);

    // Unlocking restores the tries and leaves the PIN's value alone, so the old PIN works again.
    session.Login();
    EXPECT_FAILS(CKR_USER_TYPE_INVALID, token.Control(VK_CTRL_PKI_UNLOCK_USER_PIN));
    session.Logout();
    EXPECT_FALSE(applet->IsVerified(id::kUserPin));
}

// Only a PIN object that the card reports missing is not there: an unlock that cannot read the PIN's tries fails, and
// the PIN stays locked. A session that the card lost is agreed on again and the selection repeated.
TEST_P(QuarnOnEveryLink, AnUnlockThatCannotReadThePinFailsAndLeavesItLocked)
{
    const bool secure = m_Agreement != Agreement::None;
    const struct
    {
        const char* name;
        sim::Hook fault;
        CK_RV result;
    } faults[] = {
        {"internal error", sim::fault::Status(sim::sw::kInternalError), CKR_DEVICE_ERROR},
        {"session lost", sim::fault::Status(0x6988), secure ? CKR_OK : CKR_DEVICE_ERROR},
        {"transmit failure", sim::fault::TransmitFailure(), CKR_FUNCTION_FAILED},
    };
    Start();
    for (const auto& row : faults) {
        SCOPED_TRACE(row.name);
        // Locks the PIN directly on the card, so that each row starts alike without three wrong
        // logins.
        applet->Object(id::kUserPin).triesLeft = 0;
        {
            // The inner scope ends the SO's session before the user logs in below; a token cannot
            // have both logged in at once.
            const Session session = Session::AsSo();
            // The finger's object is asked first, and is missing.
            card->FailAt(2, row.fault, Hex(secure ? "8CA4 080C" : "80A4 080C"));
            // CKR_OK in a row means that the call has to succeed, as the lost session does where
            // secure messaging can be agreed on again.
            EXPECT_FAILS(row.result, token.Control(VK_CTRL_PKI_UNLOCK_USER_PIN));
        }
        const bool unlocked = row.result == CKR_OK;
        EXPECT_EQ(Tries(id::kUserPin) != 0, unlocked);
        EXPECT_EQ(token.Info().flags & CKF_USER_PIN_LOCKED, unlocked ? 0 : CKF_USER_PIN_LOCKED);
        EXPECT_FAILS(unlocked ? CKR_OK : CKR_PIN_LOCKED, Session().Login());

        // The same unlock without the fault must work, which shows that the failed one left
        // nothing in the way. It also hands the next row a usable PIN.
        if (!unlocked) {
            const Session session = Session::AsSo();
            token.Control(VK_CTRL_PKI_UNLOCK_USER_PIN);
        }
        Session().Login();
    }
}

// Nor is any other PIN or key object: the call fails with the card's error where it would have decided on what it
// could not see, and nothing follows from it.
TEST_F(QuarnTest, AnObjectThatTheCardWillNotSelectIsNotTakenForMissing)
{
    // Kept outside the table so that a row's preparation, call and check can share one session; it
    // is filled only where a row needs it.
    std::optional<Session> session;
    std::optional<Finger> finger;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    const auto enroll = [&] { token.Control(VK_CTRL_BIOMETRIC_ENROLL_AUTO); };
    // The module's state alone would not prove that the login survived, so a private object is
    // written as well, which needs the card's consent.
    const auto expectLoginKept = [&] {
        EXPECT_EQ(session->State(), CKS_RW_USER_FUNCTIONS);
        WritePrivateObject(*session);
    };
    const struct
    {
        const char* name;
        sim::quarn::Profile profile;
        std::function<void()> prepare;
        // The first bytes of the selection to refuse, in hex. The file path at the end decides
        // which object the card seems unable to select.
        const char* refusedSelection;
        std::function<void()> call;
        std::function<void()> expectUnchanged;
        size_t among = 1; // which of the selections that begin so
    } rows[] = {
        {"token information",
         {},
         [] {},
         "80A4 080C 04 3F00 0020",
         [&] { token.Info(); },
         [&] { EXPECT_TRUE(token.Info().flags & CKF_USER_PIN_INITIALIZED); }},
        {"PIN counters",
         {},
         [] {},
         "80A4 080C 04 3F00 0010",
         [&] { token.Query(VK_CTRL_PKI_GET_PIN_COUNTERS); },
         [&] { EXPECT_EQ(token.Query(VK_CTRL_PKI_GET_PIN_COUNTERS), Hex("0A FF 03")); }},
        {"logout",
         {},
         [&] { session = Session::AsUser(); },
         "80A4 0800 04 3F00 0020",
         [&] { session->Logout(); },
         [&] {
             // A logout that failed half way must leave both sides logged in, not the module
             // alone.
             EXPECT_TRUE(applet->IsVerified(id::kUserPin));
             WritePrivateObject(*session);
         }},
        {"login presented again",
         {},
         [&] {
             session = Session::AsUser();
             // The card forgets the login but the module does not, so the write that follows has
             // to present it again and runs into the refused selection.
             ResetCard();
         },
         "80A4 080C 04 3F00 0020",
         [&] { WritePrivateObject(*session); },
         expectLoginKept},
        {"finger presented again",
         {.userPinType = VK_PKI_USER_FINGER},
         [&] {
             // The library must be set before the login, which gets its proof from it.
             finger.emplace();
             session.emplace();
             Check(finger->Login(*session));
             ResetCard();
         },
         "80A4 0800 04 3F00 0023",
         [&] { WritePrivateObject(*session); },
         expectLoginKept},
        // The key's own file is selected before the object's.
        {"destroyed key",
         {},
         [&] {
             session = Session::AsUser();
             key = session->Create(
                 {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_AES}, {CKA_TOKEN, true}, {CKA_VALUE, Counting(16)}});
         },
         "80A4 0800 08 3F00 3000 3002",
         [&] { session->Destroy(key); },
         [&] {
             // The refusal came before the object was touched, so the key is still there whole and
             // can be destroyed by the second call.
             EXPECT_EQ(session->Find({{CKA_CLASS, CKO_SECRET_KEY}}).size(), 1U);
         }},
        // A new SO object would carry the SO PIN.
        {"initialisation",
         {},
         [] {},
         "80A4 0800 04 3F00 0010",
         [&] { token.Init(kSoPin, "New"); },
         [&] {
             // 00E0 begins ISO 7816's CREATE FILE. None may have been sent, since a new SO object
             // would have been built on a wrong belief about the old one.
             EXPECT_EQ(card->CountCommands(Hex("00E0")), 0U);
             EXPECT_EQ(token.Label(), "Quarn");
         }},
        // Inside the session of secure messaging that it opens, after the selection of the built-in PIN.
        {"user PIN set by the SO",
         {},
         [&] { session = Session::AsSo(); },
         "8CA4 0800",
         [&] { session->InitPin("new PIN"); },
         [&] {
             // The same command as 00E0, in the class byte that marks secure messaging, because
             // this call runs inside such a session.
             EXPECT_EQ(card->CountCommands(Hex("0CE0")), 0U);
             EXPECT_EQ(applet->Object(id::kUserPin).data, sim::FromText(kUserPin));
         },
         2},
        {"logout with a finger",
         {.userPinType = VK_PKI_USER_PIN_OR_FINGER},
         [&] { session = Session::AsUser(); },
         "80A4 0800 04 3F00 0023",
         [&] { session->Logout(); },
         [&] { EXPECT_EQ(session->State(), CKS_RW_USER_FUNCTIONS); }},
        {"finger enrolment",
         {.userPinType = VK_PKI_USER_FINGER, .userTries = 5},
         [] {},
         "80A4 0800 04 3F00 0010",
         enroll,
         [&] {
             // Enrolment takes the SO's authentication on the card, and a failure must not leave
             // it open.
             EXPECT_FALSE(applet->IsVerified(id::kSo));
             EXPECT_EQ(Tries(id::kBiometric), 5);
         }},
        {"finger enrolment over a finger",
         {.userPinType = VK_PKI_USER_FINGER, .userTries = 5},
         [] {},
         "80A4 0800 04 3F00 0023",
         enroll,
         [&] {
             EXPECT_EQ(card->CountCommands(Hex("00E0")), 0U);
             EXPECT_EQ(Tries(id::kBiometric), 5);
         }},
        // The selection of the applet comes first.
        {"finger enrolment with the built-in PIN",
         {.userPinType = VK_PKI_USER_FINGER, .userTries = 5},
         [] {},
         "80A4 0800 04 3F00 0001",
         enroll,
         [&] { EXPECT_EQ(card->CountCommands(Hex("00E0")), 0U); },
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.profile);
        row.prepare();
        // The checks count the commands of the refused call only, so those sent by the preparation
        // are dropped first.
        card->ClearCommands();
        card->FailAt(row.among, sim::fault::Status(sim::sw::kInternalError), Hex(row.refusedSelection));
        EXPECT_FAILS(CKR_DEVICE_ERROR, row.call());
        row.expectUnchanged();
        // Once the fault has passed, the same call must succeed. A refusal that had been
        // remembered as a missing object would show here.
        row.call();
        // Ends the row's login before the next row starts with a profile of its own.
        session.reset();
    }
}

TEST_F(QuarnTest, ALoginThatCannotSucceedCostsNoTry)
{
    Start();
    const Session session;
    // All but the last of these are refused by their form, before the card sees them. The last is
    // well formed, but this profile has no challenge and response for the SO.
    const struct
    {
        CK_USER_TYPE user;
        std::string_view pin;
        CK_RV result;
    } cases[] = {
        {CKU_USER, "123", CKR_PIN_LEN_RANGE},
        {CKU_USER, "12345678901234567", CKR_PIN_LEN_RANGE},
        {CKU_USER, "1234\xE4\xB8\xAD", CKR_PIN_INVALID},
        {CKU_VK_USER4, kUserPin, CKR_USER_TYPE_INVALID},
        {CKU_VK_SO_RESPONSE, "1234567", CKR_PIN_LEN_RANGE},
        {CKU_VK_SO_RESPONSE, "12345678", CKR_FUNCTION_NOT_SUPPORTED},
    };
    for (const auto& row : cases)
        EXPECT_FAILS(row.result, session.Login(row.user, row.pin)) << row.pin;
    EXPECT_RV(CKR_PIN_INVALID, C_Login(session, CKU_USER, nullptr, 0));

    // 0x84 is ISO 7816's GET CHALLENGE. Three bytes are no usable challenge, so the login stops
    // before the PIN is presented, and the counters stay at 10 and 3.
    AnswerInstead(0x84, sim::FromHex("01 02 03"));
    EXPECT_FAILS(CKR_DEVICE_ERROR, session.Login());
    EXPECT_EQ(Tries(id::kUserPin), 10);
    EXPECT_EQ(Tries(id::kSo), 3);
}

TEST_P(QuarnOnEveryLink, PinsChangeAndShowNeitherOnTheWireNorInTheLog)
{
    // Opened before the card is started, so that the log covers each step from the first command
    // on.
    const LogCapture log;
    Start();
    {
        const Session session;
        EXPECT_FAILS(CKR_PIN_INCORRECT, session.SetPin("not the PIN", "first PIN"));
        session.SetPin(kUserPin, "first PIN");
        // The change was made without a login, so the card must not stay verified for a user whom
        // the module considers logged out.
        EXPECT_FALSE(applet->IsVerified(id::kUserPin));

        session.Login(CKU_USER, "first PIN");
        session.SetPin("first PIN", "second PIN");
        // After the reset the module has to present the PIN from memory. The write succeeds only
        // if it remembered the second PIN and not the one used at login.
        ResetCard();
        WritePrivateObject(session);
    }
    Restart();
    Session::AsUser(0, "second PIN");
    Session::AsSo().SetPin(kSoPin, "new SO PIN");
    Session::AsSo(0, "new SO PIN").InitPin("third PIN");
    Session::AsUser(0, "third PIN");
    EXPECT_EQ(applet->SecureSession(), GetParam().agreement);

    // Collected before the initialisation below, whose plain transfer of a PIN is permitted and
    // would fail the search of the wire.
    std::string wire;
    for (const sim::Bytes& command : card->Commands())
        wire += sim::ToHex(command);
    // Initialisation sends the SO's new PIN as it is unless the profile asks for secure messaging.
    token.Init("new SO PIN", "Again");
    std::string text = log.Text();
    std::erase(text, ' ');
    // ToHex writes capitals, so the log is brought to the same case before the search.
    std::ranges::transform(text, text.begin(), [](unsigned char letter) { return std::toupper(letter); });
    // The path of the user PIN's object must appear, otherwise a log without any commands would
    // pass the searches that follow.
    EXPECT_THAT(text, HasSubstr("3F000020"));
    // data() makes the first element a plain pointer like the literals; a braced list of mixed
    // types would not compile.
    for (const std::string_view pin : {kUserPin.data(), "first PIN", "second PIN", "third PIN", "new SO PIN"}) {
        EXPECT_THAT(wire, Not(HasSubstr(ToHex(AsBytes(pin))))) << pin;
        EXPECT_THAT(text, Not(HasSubstr(ToHex(AsBytes(pin))))) << pin;
    }
    EXPECT_THAT(text, Not(HasSubstr("04" + std::string(kBuiltinPin))));
    EXPECT_THAT(text, Not(HasSubstr(std::string(kInternalPin))));
}

TEST_P(QuarnOnEveryLink, TheCardEnforcesTheProfilesPinPolicy)
{
    Start();
    Personalise([](PersonalizationData& profile) {
        profile.UserMinUpperChars = 1;
        profile.UserMinLowerChars = 2;
        profile.UserMinDigits = 3;
        profile.UserMinAlphaChars = 4;
        profile.UserMaxRepeatingPin = 5;
        profile.UserMaxSequencePin = 6;
        profile.AdminMinDigits = 7;
        profile.AdminMinNonAlphaChars = 1;
    });
    // Just meets the profile: one capital, three small letters where two are needed, three digits,
    // and four letters in all.
    Session::AsSo().InitPin("Abde135");
    // The header ends with the limits in the order set above: capitals 1, small letters 2, digits
    // 3, letters 4, other characters 0, repetition 5 and sequence 6. The SO's shows 7 digits and 1
    // other character in the same places.
    EXPECT_EQ(ToBytes(applet->Object(id::kUserPin).header), Hex("C0010000 A0  0410 01 02 03 04 00 05 06"));
    EXPECT_EQ(ToBytes(applet->Object(id::kSo).header), Hex("C0010000 30  0410 00 00 07 00 01 10 10"));

    const Session session;
    // Differs from the valid PIN only in its first letter and so lacks the capital. The refused
    // change must not leave the old PIN verified either.
    EXPECT_FAILS(CKR_PIN_INVALID, session.SetPin("Abde135", "abde135"));
    EXPECT_FALSE(applet->IsVerified(id::kUserPin));
    session.SetPin("Abde135", "Wxyz246");
}

TEST_P(QuarnOnEveryLink, APinChangeCutShortNeverCostsATry)
{
    constexpr uint8_t kUpdateBinary = 0xD6;
    Start();
    const Session session = Session::AsUser();
    // The card has taken the PIN before it refuses to record the change.
    AnswerInstead(kUpdateBinary, sim::sw::kInternalError);
    // The call succeeds although the record was refused, because the new PIN is already in force.
    // Reporting a failure would make the caller go on with the old one.
    session.SetPin(kUserPin, "new PIN");
    WritePrivateObject(session);
    EXPECT_EQ(Tries(id::kUserPin), 10);
    session.Logout();
    session.Login(CKU_USER, "new PIN");

    // Lets the card carry out the command and then loses the answer: the PIN has changed, but the
    // module cannot know it.
    const auto loseAnswer = [](ByteView command, const sim::Execute& execute) -> sim::Bytes {
        execute(command);
        throw sim::LinkFailure();
    };
    card->FailAt(1, loseAnswer, Hex("8C24"));
    EXPECT_FAILS(CKR_FUNCTION_FAILED, session.SetPin("new PIN", "newer PIN"));
    // With either PIN possibly the valid one, the module ends the login instead of trying one out,
    // which could cost a try. The login with the newer PIN shows that the card had made the
    // change.
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, WritePrivateObject(session));
    EXPECT_EQ(Tries(id::kUserPin), 10);
    session.Login(CKU_USER, "newer PIN");
}

TEST_P(QuarnOnEveryLink, ALoginOutlivesTheCardsMemoryOfIt)
{
    Start();
    const Session session = Session::AsUser();
    ResetCard();
    token.Control(VK_CTRL_SET_LABEL, Text("after a reset"));

    // This query leads away from the applet to the card manager. Afterwards the applet's secure
    // session must be agreed on again, and the next label needs the login back as well.
    token.Query<IsdData>(VK_CTRL_GET_ISD_DATA);
    EXPECT_EQ(applet->SecureSession(), GetParam().agreement);
    token.Control(VK_CTRL_SET_LABEL, Text("after the card manager"));

    // Another process selects the same applet, which we cannot notice.
    applet->Deselect();
    WritePrivateObject(session);
    applet->Deselect();
    // The one object is the private one just written, so even a search has to restore the login
    // first; without it the list would come back empty.
    EXPECT_EQ(session.Find().size(), 1U);
}

TEST_P(QuarnOnEveryLink, AReplayThatBreaksInTheModuleNeitherFailsTheCallNorEndsTheLogin)
{
    constexpr uint8_t kSelectFile = 0xA4;
    Start();
    const Session session = Session::AsUser();
    ResetCard();
    // The user PIN's control parameters with a size of one byte, which the replay cannot read.
    AnswerInstead(kSelectFile, sim::FromHex("62 0A 80 01 10 85 05 C0 01 00 00 AA"));
    const LogCapture log;
    // Describing the token does not need the login, so a replay that breaks on the way is logged
    // and put aside, and the card stays unverified for now.
    EXPECT_TRUE(token.Info().flags & CKF_TOKEN_INITIALIZED);
    EXPECT_FALSE(CancelAnswer());
    EXPECT_THAT(log.Text(), HasSubstr("RecoverAuthenticationState failure suppressed"));
    EXPECT_FALSE(applet->IsVerified(id::kUserPin));

    // The failed replay did not cost the module its cached PIN: the next call that needs the login
    // presents it again, this time with success.
    WritePrivateObject(session);
    EXPECT_EQ(session.State(), CKS_RW_USER_FUNCTIONS);
}

TEST_P(QuarnOnEveryLink, ACachedPinThatTheCardRejectsIsNeverPresentedAgain)
{
    Start();
    const Session session = Session::AsUser();
    // Changes the PIN on the card only, so the module's cached copy is out of date.
    applet->Object(id::kUserPin).data = sim::FromText("set elsewhere");
    // The first round presents the cached PIN once and is refused, which ends the login. The other
    // two have nothing left to present, so three rounds take the counter from 10 to 9 and not to
    // 7.
    for (int i = 0; i < 3; ++i) {
        ResetCard();
        EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, WritePrivateObject(session));
        session.Find();
    }
    EXPECT_EQ(Tries(id::kUserPin), 9);
    EXPECT_EQ(session.State(), CKS_RW_PUBLIC_SESSION);
}

TEST_F(QuarnTest, ALoginThatIsGivenUpEndsOnTheCardToo)
{
    Start({.userPinType = VK_PKI_USER_PIN_OR_FINGER});
    const Session session;
    // The ticket carries a PIN besides the finger, so the login rests on two objects of the card.
    Check(Finger().Login(session, u"12345678"));
    applet->Object(id::kUserPin).data = sim::FromText("set elsewhere");
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, WritePrivateObject(session));
    // The changed PIN is what fails, yet the finger was verified too. If only the PIN's side were
    // dropped, the card would stay open to a user whom the module has logged out.
    EXPECT_FALSE(applet->IsVerified(id::kBiometric));
}

TEST_F(QuarnTest, APublicObjectStaysAsItIsWhileNobodyIsLoggedIn)
{
    Start();
    const Session session = Session::AsUser();
    const CK_OBJECT_HANDLE object = session.Create({{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}});
    session.Logout();

    // The comparison of the whole card shows that neither refused call wrote a part of its change
    // before it failed.
    const sim::Bytes before = card->Snapshot();
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Set(object, {{CKA_LABEL, "changed"}}));
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Destroy(object));
    EXPECT_EQ(card->Snapshot(), before);
}

TEST_P(QuarnOnEveryLink, TheSoLogsInWithAKeyOrWithAResponse)
{
    Start({.soChallengeResponse = true});
    const Session session;
    EXPECT_FAILS(CKR_PIN_LEN_RANGE, session.Login(CKU_SO, "1234567"));
    EXPECT_FAILS(CKR_PIN_LEN_RANGE, session.Login(CKU_SO, "1234567812345678"));
    EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_SO, "otherkey"));
    EXPECT_FAILS(CKR_PIN_INCORRECT, LoginWithResponse(session, "otherkey"));
    // The two wrong keys, one sent as a PIN and one as a response, use up two of the three tries.
    // The wrong lengths before them cost none, or the PIN would be locked here.
    EXPECT_TRUE(token.Info().flags & CKF_SO_PIN_FINAL_TRY);

    session.Login(CKU_SO, kSoPin);
    EXPECT_FAILS(CKR_PIN_LEN_RANGE, session.SetPin(kSoPin, "1234567812345678"));
    session.SetPin(kSoPin, "otherkey");
    session.Logout();

    LoginWithResponse(session, "otherkey");
    EXPECT_EQ(session.State(), CKS_RW_SO_FUNCTIONS);
    // Setting the user PIN shows that the card, too, accepts the response as the SO's login, not
    // just the module.
    session.InitPin("new PIN");
}

TEST_P(QuarnOnEveryLink, AResponseIsNeverReplayed)
{
    Start({.soChallengeResponse = true});
    const Session session;
    // A response fits only the challenge it was computed for, so the module has nothing that it
    // could present again. Writing, searching and setting a PIN must each notice that.
    const std::function<void()> calls[] = {
        [&] {
            session.Create({{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}});
        },
        [&] { session.Find(); },
        [&] { session.InitPin("new PIN"); },
    };
    for (const auto& call : calls) {
        LoginWithResponse(session);
        // Made once with the login intact, so that the failure after the reset can only come from
        // the reset.
        call();
        ResetCard();
        EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, call());
        // Nothing was presented to the card, so no try is missing; the module simply ends the
        // login.
        EXPECT_EQ(Tries(id::kSo), 3);
        EXPECT_EQ(session.State(), CKS_RW_PUBLIC_SESSION);
    }
}

TEST_P(QuarnOnEveryLink, EachPinTypeOpensPrivateObjectsToItsOwnProofs)
{
    // What a PIN, a finger and both together lead to.
    const struct
    {
        uint8_t pinType;
        CK_RV pin, finger, both;
    } cases[] = {
        {VK_PKI_USER_PIN, CKR_OK, CKR_PIN_INVALID, CKR_PIN_INVALID},
        {VK_PKI_USER_FINGER, CKR_PIN_INVALID, CKR_OK, CKR_USER_PIN_NOT_INITIALIZED},
        {VK_PKI_USER_PIN_OR_FINGER, CKR_OK, CKR_OK, CKR_OK},
        {VK_PKI_USER_PIN_AND_FINGER, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, CKR_OK},
    };
    // A card must be there before the Finger is made, since its constructor sets the library
    // through the token.
    Start();
    Finger finger;
    for (const auto& row : cases) {
        SCOPED_TRACE(int{row.pinType});
        Start({.userPinType = row.pinType}, {.biometric = true});
        // The flag tells applications that a login without a PIN is possible, so it is set for
        // each type in which a finger plays a part.
        EXPECT_EQ((token.Info().flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0, row.pinType != VK_PKI_USER_PIN);

        // The reset between login and write means that a proof must not only be accepted but also
        // be fit to be presented again. The logout then has to clear both objects, whichever of
        // them was used.
        const auto work = [&](const std::function<void(const Session&)>& login) {
            const Session session;
            login(session);
            ResetCard();
            WritePrivateObject(session);
            session.Logout();
            EXPECT_FALSE(applet->IsVerified(id::kUserPin) || applet->IsVerified(id::kBiometric));
        };
        EXPECT_FAILS(row.pin, work([&](const Session& session) { session.Login(); }));
        EXPECT_FAILS(row.finger, work([&](const Session& session) { Check(finger.Login(session)); }));
        EXPECT_FAILS(row.both, work([&](const Session& session) { Check(finger.Login(session, u"12345678")); }));
    }
}

TEST_P(QuarnOnEveryLink, TheSoUnlocksAndEnrolsFingers)
{
    Start({.userPinType = VK_PKI_USER_FINGER, .userTries = 1});
    Finger finger;
    const Session session;
    // With a single try, one ticket made with the wrong secret locks the finger at once.
    EXPECT_RV(CKR_PIN_LOCKED, finger.Login(session, u"", "00112233445566778899AABBCCDDEEFF"));

    session.Login(CKU_SO, kSoPin);
    // Without a PIN, C_InitPIN enrols a finger through the library. That also lifts the lock, as
    // the login below shows.
    EXPECT_RV(CKR_OK, C_InitPIN(session, nullptr, 0));
    EXPECT_EQ(finger.library.calls.back().function, "vkauth_EnrollAuto");
    session.Logout();

    EXPECT_RV(CKR_OK, finger.Login(session));
    // A finger has no PIN to change, so a change without PINs is turned down even after a
    // successful login.
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, C_SetPIN(session, nullptr, 0, nullptr, 0));
}

TEST_P(QuarnOnEveryLink, AProfileCanDemandANewPinAfterFirstUseAndAfterUnlocking)
{
    Start();
    Personalise([](PersonalizationData& profile) {
        profile.UserMustChangeAfterFirstUse = 1;
        profile.UserMustChangeAfterUnlock = 1;
    });
    // The login itself succeeds; only the use of it fails until the PIN is changed. The restart
    // makes the module learn the demand from the card and not from its own memory.
    const auto expectChangeDemanded = [&] {
        Restart();
        const Session session = Session::AsUser();
        EXPECT_FAILS(CKR_PIN_EXPIRED, WritePrivateObject(session));
        EXPECT_EQ(token.Info().flags & kUserPinState, CKF_USER_PIN_TO_BE_CHANGED);
        // The same PIN counts as a change, which keeps it valid for the second half of the test.
        session.SetPin(kUserPin, kUserPin);
        WritePrivateObject(session);
    };
    Session::AsSo().InitPin(kUserPin);
    expectChangeDemanded();

    // Stands for a user who has spent all tries; the SO's unlock then raises the demand for a
    // second time.
    applet->Object(id::kUserPin).triesLeft = 0;
    {
        const Session session = Session::AsSo();
        token.Control(VK_CTRL_PKI_UNLOCK_USER_PIN);
    }
    expectChangeDemanded();
}

TEST_F(QuarnTest, APinExpiresByTheCalendarOfUtc)
{
    // So far west that today's local midnight always lies ahead.
    const ScopedVariable zone("TZ", "WEST+24");
    // An empty or unreadable start date sets no expiry, so the PIN stays usable.
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"20240229", true}, {"99990101", true}, {"20140101", false}, {"garbled!", false}};
    for (const auto& row : cases) {
        const char* date = row.first;
        const bool expired = row.second;
        SCOPED_TRACE(date);
        Start({.pinValidityDays = 30, .startDate = date});
        EXPECT_EQ(token.Info().flags & kUserPinState, expired ? CKF_USER_PIN_TO_BE_CHANGED : 0);
        {
            const Session session = Session::AsUser();
            // Expiry does not prevent the login, only the private write that follows it, so the
            // user can still change the PIN.
            EXPECT_FAILS(expired ? CKR_PIN_EXPIRED : CKR_OK, WritePrivateObject(session));
            session.SetPin(kUserPin, "new PIN");
        }
        Restart();
        // After a restart the new PIN works without complaint, so the change has ended the expiry
        // on the card itself.
        WritePrivateObject(Session::AsUser(0, "new PIN"));
    }
}

} // namespace
} // namespace vk::test
