/*
 * Drives sessions and logins of a test token through PKCS #11 calls, and checks both the codes
 * that come back and what reached the token's driver. Tests on the plain fixture judge by session
 * states, handles and counts of driver calls; those on SlotLogin also read the login state that
 * the slot shares with its driver, cached PINs included. The fixture's own session is open in slot
 * 0 when a test body starts, so it counts whenever a test needs the last session of that slot.
 * Hooks and injected failures act inside a driver call, which lets a test look at or upset a login
 * halfway.
 */
#include "Support/FencedBytes.h"
#include "Support/ModuleTest.h"
#include "Support/TestApplet.h"

namespace vk::test {
namespace {

using SlotSessions = TestTokenTest;

CK_RV Ask(CK_SESSION_HANDLE hSession)
{
    CK_SESSION_INFO info;
    return C_GetSessionInfo(hSession, &info);
}

TEST_F(SlotSessions, HandlesNameTheSlotAndAreReusedLowestFirst)
{
    InsertTestToken(kSecondReader);
    std::vector<Session> sessions;
    // The upper 16 bits carry the slot and the lower ones a position from 1 to 0x80, so slot 1
    // yields 0x10001 to 0x10080. That makes 128 sessions, and the next one is refused. The
    // fixture's session is in slot 0 and takes no place here.
    for (CK_SESSION_HANDLE expected = 0x10001; expected <= 0x10080; ++expected)
        ASSERT_EQ(sessions.emplace_back(1).Handle(), expected);
    EXPECT_FAILS(CKR_SESSION_COUNT, Session(1));

    // 0x10005 is freed before 0x10002, so a slot that reused the longest free handle would fail
    // the next check. 0x10005 stays free for the checks on closed handles below.
    sessions[4].Close();
    sessions[1].Close();
    EXPECT_EQ(Session(1).Handle(), 0x10002u);
    EXPECT_EQ(sessions[0].Info().slotID, 1u);

    EXPECT_RV(CKR_SESSION_CLOSED, Ask(0x10005));
    EXPECT_RV(CKR_SESSION_CLOSED, C_CloseSession(0x10005));
    // A position within 1 to 0x80 without a session counts as closed. Position 0, as in 0x10000,
    // and position 129, as in 0x10081, can never name a session and are invalid instead.
    for (const CK_SESSION_HANDLE malformed : {0u, 0x10000u, 0x10081u})
        EXPECT_RV(CKR_SESSION_HANDLE_INVALID, Ask(malformed));
}

TEST_F(SlotSessions, AllSessionsFollowTheOneLogin)
{
    const Session readOnly(0, kReadOnly);
    // Reads both sessions anew at each call, so that one comparison shows whether a login made
    // through either of them reached the other.
    const auto states = [&] { return std::pair<CK_STATE, CK_STATE>(session.State(), readOnly.State()); };
    EXPECT_EQ(readOnly.Info().flags, kReadOnly);
    EXPECT_EQ(session.Info().flags, kReadWrite);
    EXPECT_EQ(states(), std::pair(CKS_RW_PUBLIC_SESSION, CKS_RO_PUBLIC_SESSION));

    readOnly.Login();
    EXPECT_EQ(states(), std::pair(CKS_RW_USER_FUNCTIONS, CKS_RO_USER_FUNCTIONS));

    session.Logout();
    session.Login(CKU_SO, kSoPin);
    // PKCS #11 has no state for an officer in a read-only session, so the one opened earlier reads
    // as public. It stays open, while opening another is refused as long as the officer is logged
    // in.
    EXPECT_EQ(states(), std::pair(CKS_RW_SO_FUNCTIONS, CKS_RO_PUBLIC_SESSION));
    EXPECT_FAILS(CKR_SESSION_READ_WRITE_SO_EXISTS, Session(0, kReadOnly));
}

TEST_F(SlotSessions, LastSessionTakesTheLoginWithItWithoutTellingTheCard)
{
    // With a second session open, closing the first must leave the login alone; only the close
    // that empties the slot ends it.
    Session other = Session::AsUser();
    session.Close();
    EXPECT_EQ(other.State(), CKS_RW_USER_FUNCTIONS);

    other.Close();
    EXPECT_EQ(Session().State(), CKS_RW_PUBLIC_SESSION);
    // The login was dropped by the slot alone: the driver never saw a Logout.
    EXPECT_EQ(token.Count("Logout"), 0u);
}

TEST_F(SlotSessions, ReusedHandleStartsWithoutOperations)
{
    // The number is kept because the session object is about to be closed and assigned anew.
    const CK_SESSION_HANDLE handle = session;
    ASSERT_RV(CKR_OK, C_DigestInit(session, Mechanism(CKM_SHA256).Get()));
    ASSERT_RV(CKR_OK, C_FindObjectsInit(session, nullptr, 0));
    session.Close();

    session = Session();
    // Without the same number again the checks below would prove nothing, hence the assertion.
    // Both a digest and a search were active under it, and neither may pass to the new session.
    ASSERT_EQ(session.Handle(), handle);
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, C_DigestUpdate(session, Ptr("abc"), 3));
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, C_FindObjectsFinal(session));
}

TEST_F(SlotSessions, NextCardInheritsNothing)
{
    session.Login();
    EXPECT_EQ(session.Create({{CKA_CLASS, CKO_DATA}}), 1u);
    Pull();
    InsertTestToken();

    // The new card is already in the slot, yet the old handle stays closed rather than reaching
    // the new token.
    EXPECT_RV(CKR_SESSION_CLOSED, Ask(session));
    const Session fresh;
    EXPECT_EQ(fresh.State(), CKS_RW_PUBLIC_SESSION);
    EXPECT_THAT(fresh.Find(), testing::IsEmpty());
    // Object handles start again at 1, as they did for the first card, so nothing of the old
    // numbering is left.
    EXPECT_EQ(fresh.Create({{CKA_CLASS, CKO_DATA}}), 1u);
}

// Shows the test what a driver sees of the login, and takes the vendor user types as the user.
class WatchedApplet : public TestApplet
{
public:
    using TestApplet::TestApplet;

    Bytes PreparePin(CK_USER_TYPE, const CK_UTF8CHAR* pPin, CK_ULONG length, PinPurpose purpose) override
    {
        // Only the preparation of the PIN sees CKU_USER. The slot still records the type that the
        // caller gave, which is why a login as CKU_VK_SO_RESPONSE shows the officer's state.
        return TestApplet::PreparePin(CKU_USER, pPin, length, purpose);
    }
};

// Restarts the module with WatchedApplet as the driver and keeps the login state handed to it. The
// order matters: the old session is closed first, makeDriver is set before Restart so that the
// driver made afterwards is the watched one, and the session is opened last. The lambda holds the
// fixture's address and replaces the pointer each time a driver is made, so login belongs to the
// latest driver.
class SlotLogin : public TestTokenTest
{
public:
    SlotLogin()
    {
        session.Close();
        token.makeDriver = [this](const DriverParts& parts) {
            login = parts.loginState;
            return std::make_shared<WatchedApplet>(parts);
        };
        Restart();
        session = Session();
    }

    std::shared_ptr<LoginState> login;
};

TEST_F(SlotLogin, NobodyIsLoggedInUntilTheCardHasAcceptedThePin)
{
    // A private object is visible only to a logged-in user, so the searches below tell whether the
    // slot took the login as valid.
    token.AddObject(Template{{CKA_CLASS, CKO_DATA}, {CKA_PRIVATE, true}});
    // Runs inside the login, before the token has judged the PIN. A state or a cached PIN set this
    // early would also be seen by other sessions, and would have to be undone after a wrong PIN.
    token.Before("Login", [&] {
        EXPECT_EQ(session.State(), CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(login->GetPin(), Bytes());
    });

    EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_USER, "wrong"));
    EXPECT_EQ(token.userTries, TestToken::kMaxTries - 1);
    EXPECT_THAT(session.Find(), testing::IsEmpty());

    session.Login();
    EXPECT_EQ(login->GetPin(), Text(kUserPin));
    EXPECT_EQ(session.Find().size(), 1u);
}

TEST_F(SlotLogin, SecondLoginIsRefusedBeforeTheCardIsAsked)
{
    session.Login(CKU_SO, kSoPin);
    // The PIN is wrong on purpose: had the card been asked, the answer would be CKR_PIN_INCORRECT
    // and a try would be lost. The cached PIN must remain the officer's as well.
    for (const CK_USER_TYPE type : {CKU_SO, CKU_USER, CKU_VK_SO_RESPONSE})
        EXPECT_FAILS(CKR_USER_ALREADY_LOGGED_IN, session.Login(type, "wrong"));
    EXPECT_EQ(token.Count("Login"), 1u);
    EXPECT_EQ(login->GetPin(), Text(kSoPin));
}

TEST_F(SlotLogin, LoginDoesNotOutliveALastSessionClosedMeanwhile)
{
    // The only session disappears while the card is checking the PIN. The card accepts it, but the
    // slot must look again afterwards, or a login would remain with no session to end it.
    token.Before("Login", [&] { session.Close(); });
    EXPECT_FAILS(CKR_SESSION_CLOSED, session.Login());
    EXPECT_FALSE(login->IsLoggedIn());
}

TEST_F(SlotLogin, VendorUserTypes)
{
    // This login leaves the sessions public and does not stand in the way of the next one, which
    // succeeds without a Logout between them.
    session.Login(CKU_VK_USER4);
    EXPECT_EQ(session.State(), CKS_RW_PUBLIC_SESSION);

    session.Login(CKU_VK_SO_RESPONSE);
    EXPECT_EQ(session.State(), CKS_RW_SO_FUNCTIONS);
    // Both officer logins lead to the same session state; the credentials differ in that a
    // response is marked as not replayable and a PIN as replayable.
    EXPECT_FALSE(login->GetCredentials().replayable);

    session.Logout();
    session.Login(CKU_SO, kSoPin);
    EXPECT_TRUE(login->GetCredentials().replayable);
}

TEST_F(SlotLogin, ContextSpecificPinLastsForOneSignature)
{
    // Accepted with nobody logged in, but it makes no login of its own, so there is nothing for
    // Logout to end.
    session.Login(CKU_CONTEXT_SPECIFIC);
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Logout());

    session.Login();
    // A wrong context-specific PIN is not kept, and the user's login survives the failure.
    EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_CONTEXT_SPECIFIC, "wrong"));
    EXPECT_EQ(session.State(), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(login->GetContextSpecificPin(), Bytes());

    const CK_OBJECT_HANDLE key = session.Create(
        {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GENERIC_SECRET}, {CKA_VALUE, "key"}, {CKA_SIGN, true}});
    session.Login(CKU_CONTEXT_SPECIFIC);
    // A digest uses no key and must leave the PIN in place; the signature that follows uses it up.
    session.Digest(CKM_SHA256, Text("abc"));
    EXPECT_EQ(login->GetContextSpecificPin(), Text(kUserPin));
    session.Sign(CKM_SHA256_HMAC, key, Text("abc"));
    EXPECT_EQ(login->GetContextSpecificPin(), Bytes());
}

TEST_F(SlotLogin, LoginEndsOnlyWhenTheCardAgrees)
{
    // Each row pairs the driver call that is made to fail with the action that leads to it.
    // InitToken has to be last, because it closes the session that the other rounds log in with.
    const std::pair<const char*, std::function<void()>> endings[] = {
        {"Logout", [&] { session.Logout(); }},
        {"Control", [] { Token().Control(VK_CTRL_PKI_ERASE_CARD); }},
        {"InitToken", [] { Token().Init(kSoPin, "New"); }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.first);
        session.Login();
        // The failure applies to one call, so the first attempt must keep the login and the
        // second, unhindered, must end it and clear the PIN.
        token.FailNext(ending.first, CKR_DEVICE_ERROR);
        EXPECT_FAILS(CKR_DEVICE_ERROR, ending.second());
        EXPECT_EQ(session.State(), CKS_RW_USER_FUNCTIONS);

        ending.second();
        EXPECT_FALSE(login->IsLoggedIn());
        EXPECT_EQ(login->GetPin(), Bytes());
    }
    EXPECT_RV(CKR_SESSION_CLOSED, Ask(session)) << "after C_InitToken";
}

TEST_F(SlotLogin, SetPinChangesTheCachedPinOfWhoeverIsLoggedIn)
{
    EXPECT_FAILS(CKR_SESSION_READ_ONLY, Session(0, kReadOnly).SetPin(kUserPin, "first"));
    // With nobody logged in the user's PIN is the one changed, and nothing is cached. Once the
    // officer is logged in, the same call changes the officer's PIN, and the cache follows only
    // after the card has agreed.
    session.SetPin(kUserPin, "first");
    EXPECT_EQ(token.userPin, Text("first"));
    EXPECT_EQ(login->GetPin(), Bytes());

    session.Login(CKU_SO, kSoPin);
    EXPECT_FAILS(CKR_PIN_INCORRECT, session.SetPin("wrong", "second"));
    EXPECT_EQ(login->GetPin(), Text(kSoPin));
    session.SetPin(kSoPin, "second");
    EXPECT_EQ(token.soPin, Text("second"));
    EXPECT_EQ(login->GetPin(), Text("second"));
}

TEST_F(SlotSessions, OnlyTheOfficerSetsTheUserPinAndItReachesTheCardInWindows1251)
{
    session.Login();
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.InitPin("1234"));
    session.Logout();

    session.Login(CKU_SO, kSoPin);
    // Three characters of two UTF-8 bytes each must arrive as three single bytes. The three-byte
    // character further down has no counterpart in Windows-1251 and is refused.
    session.InitPin("\xD0\x9F\xD0\x98\xD0\x9D");
    EXPECT_EQ(token.userPin, Hex("CF C8 CD"));
    EXPECT_FAILS(CKR_PIN_INVALID, session.InitPin("\xE6\x97\xA5"));
}

TEST_F(SlotSessions, MalformedLoginCostsNoTry)
{
    // A null PIN with a length of 8 and an unknown user type are both refused before the driver is
    // called, so the card's try counter cannot move.
    EXPECT_RV(CKR_ARGUMENTS_BAD, C_Login(session, CKU_USER, nullptr, 8));
    EXPECT_FAILS(CKR_USER_TYPE_INVALID, session.Login(3));
    EXPECT_EQ(token.Count("Login"), 0u);
}

TEST_F(SlotLogin, LoginAndLogoutNameAnOpenSession)
{
    // Adding 1 gives a valid position that holds no session, so it counts as closed. Setting the
    // low 16 bits gives position 0xFFFF, far above 0x80, which is invalid.
    const CK_SESSION_HANDLE neverOpened = session + 1;
    EXPECT_RV(CKR_SESSION_CLOSED, C_Login(neverOpened, CKU_USER, Ptr(kUserPin), Len(kUserPin)));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, C_Login(session | 0xFFFF, CKU_USER, Ptr(kUserPin), Len(kUserPin)));
    EXPECT_FALSE(login->IsLoggedIn());
    EXPECT_EQ(token.Count("Login"), 0u);

    const CK_SESSION_HANDLE closed = session;
    session.Close();
    EXPECT_RV(CKR_SESSION_CLOSED, C_Login(closed, CKU_USER, Ptr(kUserPin), Len(kUserPin)));
    EXPECT_EQ(Session().State(), CKS_RW_PUBLIC_SESSION);

    session = Session::AsUser();
    // The same two bad handles while a user is logged in: a refused Logout must neither end the
    // login nor reach the card.
    EXPECT_RV(CKR_SESSION_CLOSED, C_Logout(session + 1));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, C_Logout(session | 0xFFFF));
    EXPECT_EQ(session.State(), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(token.Count("Logout"), 0u);
}

TEST_F(SlotSessions, PinLengthIsJudgedBeforeAByteOfThePinIsRead)
{
    // The buffer holds just the bytes of kUserPin while the calls below claim up to ~0 of them, so
    // a read that believed the length would run past its end.
    const FencedBytes pin(Text(kUserPin));
    const CK_ULONG pinLength = Len(kUserPin);
    Bytes label(32, ' ');
    const Session so = Session::AsSo();
    // The officer's own login has been counted already, so later checks compare with this number
    // and not with zero.
    const size_t soLogins = token.Count("Login");
    for (const CK_ULONG length : {kMaxPinLength + 1, CK_ULONG{4096}, ~CK_ULONG{0}}) {
        SCOPED_TRACE(length);
        EXPECT_RV(CKR_PIN_LEN_RANGE, C_InitPIN(so, pin.data(), length));
        EXPECT_RV(CKR_PIN_LEN_RANGE, C_SetPIN(so, pin.data(), length, pin.data(), pinLength));
        EXPECT_RV(CKR_PIN_LEN_RANGE, C_SetPIN(so, pin.data(), pinLength, pin.data(), length));
        EXPECT_RV(CKR_PIN_LEN_RANGE, C_InitToken(0, pin.data(), length, label.data()));
    }
    // The officer has to leave first, or C_Login would answer that somebody is logged in before it
    // looked at the length.
    so.Logout();
    for (const CK_ULONG length : {kMaxPinLength + 1, CK_ULONG{4096}, ~CK_ULONG{0}})
        EXPECT_RV(CKR_PIN_LEN_RANGE, C_Login(session, CKU_USER, pin.data(), length)) << length;
    EXPECT_EQ(token.Count("Login"), soLogins);
    for (const char* call : {"InitPIN", "SetPIN", "InitToken"})
        EXPECT_EQ(token.Count(call), 0u) << call;

    // The same buffer with its true length is accepted, so the refusals above were due to the
    // length alone.
    EXPECT_RV(CKR_OK, C_Login(session, CKU_USER, pin.data(), pinLength));
    EXPECT_EQ(session.State(), CKS_RW_USER_FUNCTIONS);
}

// Only the read of the PIN waits for its length; the session, the slot and the login are judged first, as for any
// other PIN.
TEST_F(SlotSessions, LongPinLeavesTheOrderOfChecks)
{
    const FencedBytes pin(Text(kUserPin));
    constexpr CK_ULONG kLong = 4096;
    Bytes label(32, ' ');
    // Each call here has a second fault besides the long PIN, and it is that other fault which
    // must be reported.
    EXPECT_RV(CKR_SESSION_CLOSED, C_Login(session + 1, CKU_USER, pin.data(), kLong));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, C_InitPIN(session | 0xFFFF, pin.data(), kLong));
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, C_InitPIN(session, pin.data(), kLong));
    EXPECT_RV(CKR_SLOT_ID_INVALID, C_InitToken(99, pin.data(), kLong, label.data()));

    const Session readOnly(0, kReadOnly);
    EXPECT_RV(CKR_SESSION_READ_ONLY, C_SetPIN(readOnly, pin.data(), kLong, pin.data(), Len(kUserPin)));
}

} // namespace
} // namespace vk::test
