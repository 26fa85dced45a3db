// Initialisation, token information, logins and PINs.
#include "Applets/DataStore/StoreTest.h"

namespace vk::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using Role = sim::DataStoreApplet::Role;
using StoreToken = StoreTest;

// Initialisation tries this credential first and goes on to the second if the card refuses it.
constexpr const char* kFirstSetting = "VKPKCS11_DATASTORE_INIT_CREDENTIAL_1";
constexpr const char* kSecondSetting = "VKPKCS11_DATASTORE_INIT_CREDENTIAL_2";
// Masks off one role's three PIN flags, so a comparison also notices a flag that should be down.
constexpr CK_FLAGS kUserTries = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoTries = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

TEST_F(StoreToken, DescribesItself)
{
    // The module holds back 2048 bytes of what the card reports: 2048 + 0x1234 here is shown as
    // 0x1234 free, for public and private memory alike.
    applet.memory = 2048 + 0x1234;
    const CK_TOKEN_INFO info = token.Info();
    EXPECT_EQ(Unpadded(info.label), "Data store");
    EXPECT_EQ(Unpadded(info.model), "Velkor DS");
    EXPECT_EQ(Unpadded(info.serialNumber), "D5704E001234ABCD");
    // Compared as a whole, so this also proves that no PIN counter flag is raised on a fresh card.
    EXPECT_EQ(info.flags, CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_WRITE_PROTECTED);
    EXPECT_THAT((std::vector{info.ulTotalPublicMemory, info.ulTotalPrivateMemory, info.ulFreePublicMemory,
                             info.ulFreePrivateMemory, info.ulMinPinLen, info.ulMaxPinLen}),
                ElementsAre(73728, 73728, 0x1234, 0x1234, 6, 32));
    EXPECT_EQ(info.firmwareVersion.major, 2);
    EXPECT_EQ(info.firmwareVersion.minor, 7);
}

TEST_F(StoreToken, LabelIsKeptInTheCardsCodePage)
{
    session->Login();
    token.Control(VK_CTRL_SET_LABEL, Text("Склад 1"));
    // Windows-1251 spends one byte on a letter, so the seven characters take 7 bytes and 25 spaces
    // fill the field to 32. In UTF-8 the same text would take 12.
    EXPECT_EQ(ToBytes(applet.label), Concat({"D1 EA EB E0 E4 20 31"_hex, Bytes(25, ' ')}));
    EXPECT_EQ(token.Label(), "Склад 1");
}

TEST_F(StoreToken, BlankCardGetsTheSkeletonAndOnePinForBothRoles)
{
    // The prepared card serves as the model: initialising a blank one has to produce exactly the
    // same files.
    const Files ready = applet.files;
    sim::Card& blank = Insert("store-blank", kSecondReader, sim::Protocol::T0);
    Token(1).Init("so-pin", "New");

    const auto& initialised = blank.Get<sim::DataStoreApplet>();
    EXPECT_EQ(initialised.files, ready);
    EXPECT_FALSE(initialised.authenticated);
    EXPECT_EQ(Token(1).Label(), "New");
    // Init received a single PIN, and both logins succeed with it, without InitPin in between.
    Session::AsSo(1, "so-pin");
    Session::AsUser(1, "so-pin").Create(DataObject("first"));
}

TEST_F(StoreToken, FolderOutsideTheDirectoryLeavesNoOrphan)
{
    // C_InitToken is refused with CKR_SESSION_EXISTS while a session is open, so the fixture's
    // session has to go first.
    session.reset();
    // The third file created gets index 512, for which the directory has no place. Init has to
    // fail and must not leave that file behind, since no directory entry would lead to it.
    applet.nextIndexes = {0, 1, 512};
    EXPECT_FAILS(CKR_GENERAL_ERROR, token.Init(kSoPin, "New"));
    EXPECT_FALSE(applet.files.contains(512));
}

TEST_F(StoreToken, UsedCardIsErasedOnlyForItsSo)
{
    const Files empty = applet.files;
    session->Login();
    const CK_OBJECT_HANDLE old = session->Create(DataObject("old"));
    session.reset();

    const Files used = applet.files;
    // A wrong PIN costs the security officer one try but must leave files and label as they were,
    // so the check has to come before the erasing.
    EXPECT_FAILS(CKR_PIN_INCORRECT, token.Init("not the PIN", "New"));
    EXPECT_EQ(applet.files, used);
    EXPECT_EQ(applet.soPin.failures, 1);
    EXPECT_EQ(token.Label(), "Data store");

    token.Init(kSoPin, "New");
    EXPECT_EQ(applet.files, empty);
    // Initialisation gave the user the SO PIN as well, hence the unusual PIN for a user login.
    session = Session::AsUser(0, kSoPin);
    session->Create(DataObject("new"));
    // The new object must not inherit the handle of the erased one, or an application holding the
    // old handle would destroy the wrong object.
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, session->Destroy(old));
    EXPECT_THAT(Labels(), ElementsAre("new"));
}

TEST_F(StoreToken, InitialisationTriesTheCredentialsThatAreSet)
{
    const std::string right(sim::store::kFirstCredential);
    const std::string wrong(sim::store::kSecondCredential);
    const struct
    {
        std::optional<std::string> first, second;
        CK_RV result;
        // How many credentials reach the card. A right first one ends the search at 1, a wrong
        // first one leads to 2. In the last row the malformed second setting stops everything at
        // 0, although the first is right.
        size_t tried;
    } cases[] = {
        {right, wrong, CKR_OK, 1},
        {wrong, right, CKR_OK, 2},
        {right, {}, CKR_OK, 1},
        {{}, right, CKR_OK, 1},
        {wrong, wrong, CKR_PIN_INCORRECT, 2},
        {wrong, {}, CKR_PIN_INCORRECT, 1},
        {{}, {}, CKR_FUNCTION_FAILED, 0},
        {right, "0102", CKR_FUNCTION_FAILED, 0},
    };
    session.reset();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.first.value_or("unset") + ", " + test.second.value_or("unset"));
        const ScopedVariable first(kFirstSetting, test.first);
        const ScopedVariable second(kSecondSetting, test.second);
        const LogCapture log;
        // The counts below are per row, so the commands of the previous row have to go.
        card.ClearCommands();
        EXPECT_FAILS(test.result, token.Init(kSoPin, "New"));
        // The data starts with 02 and the length 08. An SO login sends 01 in that place and so is
        // not counted.
        EXPECT_EQ(card.CountCommands("80 10 10 00 0A 02 08"_hex), test.tried);
        EXPECT_FALSE(applet.authenticated);
        if (test.tried == 0) {
            EXPECT_EQ(card.CountCommands(), 0u);
            // The text stops before the number, so a message about either setting will do.
            EXPECT_THAT(log.Text(), HasSubstr("VKPKCS11_DATASTORE_INIT_CREDENTIAL_"));
        }
    }
}

TEST_F(StoreToken, FailedInitialisationLeavesNobodyAuthenticated)
{
    session.reset();
    // Breaks initialisation at four different commands. Whichever one fails, its error has to
    // reach the caller and the card must not stay authenticated.
    for (const ByteView step : {"80 30 20"_hex, "80 50 10"_hex, kListFiles, kCommit}) {
        card.FailAt(1, sim::fault::Status(0x6702), step);
        EXPECT_FAILS(CKR_DEVICE_MEMORY, token.Init(kSoPin, "New"));
        EXPECT_FALSE(applet.authenticated);
    }
}

TEST_F(StoreToken, InitialisationThatFailsAfterErasingForgetsTheOldFiles)
{
    // The search makes the module read the card's files, so that it has something outdated to
    // forget.
    session->Find();
    session.reset();
    card.FailAt(1, sim::fault::Status(0x6F00), "80 10 30"_hex);
    EXPECT_FAILS(CKR_GENERAL_ERROR, token.Init(kSoPin, "New"));
    // Creating an object works only if the module looks at the erased card afresh instead of
    // relying on what it read before.
    Session::AsUser(0, kSoPin).Create(DataObject("first"));
}

TEST_F(StoreToken, EachRoleChangesItsOwnPin)
{
    // 32 characters is the upper limit that the token information reports, so the longest PIN has
    // to pass whole.
    const std::string longest(32, 'u');
    session->Login();
    EXPECT_EQ(applet.authenticated, Role::User);
    session->SetPin(kUserPin, longest);
    session->Logout();
    EXPECT_FALSE(applet.authenticated);

    session->Login(CKU_SO, kSoPin);
    EXPECT_EQ(applet.authenticated, Role::SecurityOfficer);
    session->SetPin(kSoPin, "so-pin");
    // The user's PIN must have survived the change made by the security officer.
    EXPECT_EQ(applet.userPin.value, sim::FromText(longest));
    EXPECT_EQ(applet.soPin.value, sim::FromText("so-pin"));
}

TEST_F(StoreToken, SoLoginOnlyAuthenticatesAndInitPinSendsNothing)
{
    card.ClearCommands();
    session->Login(CKU_SO, kSoPin);
    session->InitPin("another PIN");
    // The list is compared in full: selecting the applet, then one authentication whose 0A = 10
    // data bytes are 01, the length 08 and eight PIN characters. InitPin therefore added nothing,
    // and the login read no files.
    EXPECT_THAT(card.Commands(), ElementsAre(sim::FromHex("00 A4 04 00 08 F2 6E 31 C8 5D 00 03 01"),
                                             sim::FromHex("80 10 10 00 0A 01 08 38 37 36 35 34 33 32 31")));
}

TEST_F(StoreToken, ImpossibleLoginsNeverReachTheCard)
{
    card.ClearCommands();
    // One below the minimum of 6 and one above the maximum of 32. Both the old and the new PIN of
    // a change are checked.
    for (const std::string& pin : {std::string(5, '1'), std::string(33, '1')}) {
        EXPECT_FAILS(CKR_PIN_LEN_RANGE, session->Login(CKU_USER, pin));
        EXPECT_FAILS(CKR_PIN_LEN_RANGE, session->SetPin(pin, kUserPin));
        EXPECT_FAILS(CKR_PIN_LEN_RANGE, session->SetPin(kUserPin, pin));
    }
    EXPECT_FAILS(CKR_USER_TYPE_INVALID, session->Login(CKU_CONTEXT_SPECIFIC));
    session.reset();
    EXPECT_FAILS(CKR_PIN_LEN_RANGE, token.Init("12345", "New"));
    // Refusing these calls before any command means that they cost no PIN try.
    EXPECT_EQ(card.CountCommands(), 0u);
}

TEST_F(StoreToken, WrongPinsCountDownToALock)
{
    // Three tries let the user's PIN run through the same three steps as the SO's in the loop
    // below.
    applet.userPin.allowed = 3;
    const struct
    {
        CK_USER_TYPE user;
        std::string_view pin;
        CK_FLAGS mask, low, last, locked;
    } roles[] = {
        {CKU_USER, kUserPin, kUserTries, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED},
        {CKU_SO, kSoPin, kSoTries, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED},
    };
    for (const auto& role : roles) {
        // In the second round the user's PIN is already locked, so this also shows that the roles
        // are counted apart.
        EXPECT_EQ(token.Info().flags & role.mask, 0u);
        // The first failure raises the low flag, the second adds the final try, and the third
        // replaces the final try with the lock while the low flag stays.
        for (const CK_FLAGS flags : {role.low, role.low | role.last, role.low | role.locked}) {
            EXPECT_FAILS(CKR_PIN_INCORRECT, session->Login(role.user, "not the PIN"));
            EXPECT_EQ(token.Info().flags & role.mask, flags);
        }
        // Even the right PIN is refused now, with a value that tells a lock from a wrong PIN.
        EXPECT_FAILS(CKR_PIN_LOCKED, session->Login(role.user, role.pin));
    }
}

TEST_F(StoreToken, RefusalsBecomeTheirReturnValues)
{
    const std::pair<uint16_t, CK_RV> cases[] = {
        {0x6701, CKR_OBJECT_HANDLE_INVALID}, {0x6702, CKR_DEVICE_MEMORY},
        {0x6703, CKR_PIN_INVALID},           {0x6704, CKR_USER_PIN_NOT_INITIALIZED},
        {0x6705, CKR_PIN_LEN_RANGE},         {0x6708, CKR_FUNCTION_FAILED},
        {0x6709, CKR_USER_NOT_LOGGED_IN},    {0x670A, CKR_ARGUMENTS_BAD},
        {0x670B, CKR_ARGUMENTS_BAD},         {0x6F00, CKR_GENERAL_ERROR},
        {0x6A82, CKR_DEVICE_ERROR},
    };
    for (const auto& test : cases) {
        // The refused login leaves nobody logged in, so the next row can log in again without
        // meeting CKR_USER_ALREADY_LOGGED_IN.
        card.FailAt(1, sim::fault::Status(test.first), kAuthenticate);
        EXPECT_FAILS(test.second, session->Login());
    }
}

TEST_F(StoreToken, AnswersOfAnotherLengthAreRefused)
{
    for (const ByteView command : {"80 30 10"_hex, "80 30 30"_hex, kListFiles}) {
        // The status 90 00 reports success, so the length of 31 bytes is all there is to object
        // to. Between them the two calls below send the three commands.
        card.FailAt(1, sim::fault::Garbage(sim::Join(sim::Bytes(31), "90 00"_hex)), command);
        EXPECT_FAILS(CKR_GENERAL_ERROR, token.Info(), session->Find());
    }
}

TEST_F(StoreToken, SharesACardWithAnotherApplet)
{
    session.reset();
    const auto both = MakeTestCard();
    both->Add<sim::DataStoreApplet>().Personalise();
    // The reader has to be emptied before the card with both applets can take its place.
    Pull();
    Insert(both);

    const Slots slots = GetSlots();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(Token(slots[0]).Label(), "Data store");
    EXPECT_EQ(Token(slots[1]).Label(), "Test token");
    const Session store = Session::AsUser(slots[0]);
    const Session other = Session::AsUser(slots[1]);
    // Working in both sessions by turns makes the module change applets on the one card. Each
    // search must then find its own token's object alone.
    other.Create(DataObject("other"));
    store.Create(DataObject("store", "01"_hex, true));
    EXPECT_EQ(other.GetText(other.FindOne({}), CKA_LABEL), "other");
    EXPECT_EQ(store.GetText(store.FindOne({}), CKA_LABEL), "store");
}

TEST_F(StoreToken, SecretsStayOutOfTheLog)
{
    const LogCapture log;
    session.reset();
    token.Init(kSoPin, "New");
    session = Session::AsUser(0, kSoPin);
    // Reopen logs in with the usual user PIN, so the one set by Init has to be replaced first.
    session->SetPin(kSoPin, kUserPin);
    session->Create(DataObject("open", Text("for all to see")));
    const CK_OBJECT_HANDLE secret = session->Create(DataObject("closed", Text("first secret"), true));
    session->Set(secret, {{CKA_VALUE, "second secret"}});
    // The failing write takes the error path, which must not log the value either.
    card.FailAt(1, sim::fault::Status(0x6702), kCommit);
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session->Set(secret, {{CKA_VALUE, "third secret"}}));
    Reopen();
    EXPECT_THAT(Labels(), ElementsAre("closed", "open"));

    std::string text = log.Text();
    // The dumps put spaces between bytes, which would hide a match.
    std::erase(text, ' ');
    // Public data does appear in the log. Without this check the ones below would also pass on an
    // empty log.
    EXPECT_THAT(text, HasSubstr(sim::ToHex(Text("for all"))));
    // The three private values share the word "secret", so one search covers them.
    for (const std::string_view hidden : {kUserPin, kSoPin, std::string_view("secret")})
        EXPECT_THAT(text, Not(HasSubstr(sim::ToHex(Text(hidden))))) << hidden;
    EXPECT_THAT(text, Not(HasSubstr(sim::store::kFirstCredential)));
}

} // namespace
} // namespace vk::test
