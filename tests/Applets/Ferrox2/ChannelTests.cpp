/*
 * Checks the protected channel between the module and a simulated FX2 card: when it opens and
 * closes, what travels through it, and what happens when messages are altered, repeated or
 * dropped. UseChannelAtLogin merely records the wish for a channel; the next login opens it before
 * the PIN is presented, and logout closes it. Hooks armed with card.FailAt sit between module and
 * card and tamper with a chosen command, while WasOnTheWire searches the recorded commands for
 * secrets in the clear. The vendor control can close the channel and leave the login in force, and
 * several tests start from that state.
 */
#include "Applets/Ferrox2/Fx2Test.h"

#include <algorithm>

namespace vk::test {
namespace {

// A protected command has the P1 of the plain one, plus 1.
constexpr ByteView kProtectedSelection = "80 38 21 00"_hex;
constexpr ByteView kProtectedRead = "80 4C 61"_hex;

// Flips a bit of the second data byte, behind the four header bytes and Lc, so the card still
// recognises the command and has to notice the change by its protection. A command shorter than
// seven bytes makes at() throw.
sim::Bytes ChangeCommand(sim::ByteView command, const sim::Execute& execute)
{
    sim::Bytes changed = sim::Copy(command);
    changed.at(6) ^= 1;
    return execute(changed);
}

// The card carries out the genuine command first, so its state has moved on although the host gets
// a false answer. An empty answer makes at() throw.
sim::Bytes ChangeAnswer(sim::ByteView command, const sim::Execute& execute)
{
    sim::Bytes answer = execute(command);
    answer.at(0) ^= 1;
    return answer;
}

class Fx2Channel : public Fx2Test
{
public:
    // The request must come before the login, which is what opens the channel. Clearing the
    // commands afterwards lets a test count from its own first call.
    void LogInThroughChannel()
    {
        UseChannelAtLogin();
        session.Login();
        card.ClearCommands();
    }

    // Looks within single commands recorded since the last ClearCommands. A value split over two
    // commands is not found, so for long contents a short piece such as Counting(16) is the better
    // thing to look for. Answers of the card are not searched.
    bool WasOnTheWire(ByteView bytes) const
    {
        return std::ranges::any_of(card.Commands(), [&](const sim::Bytes& command) {
            return std::search(command.begin(), command.end(), bytes.begin(), bytes.end()) != command.end();
        });
    }

    // The handle names the host's public key on the card and the settings carry the matching
    // private value. Value-initialised settings sent through the same control close the channel
    // instead.
    void OpenWithKey(CK_OBJECT_HANDLE key, ByteView privateValue) const
    {
        ChannelSettings settings{CK_TRUE, CK_FALSE, key, {}};
        CopyTo(settings.hostPrivateKey, privateValue);
        token.ControlRecord(VK_CTRL_FX2_SET_PROTECTED_CHANNEL, settings);
    }

    void CreateChannelKey(ByteView curve = {}) const
    {
        token.ControlRecord(VK_CTRL_FX2_CREATE_SM_KEY_PAIR, *Mechanism(CKM_GOSTR3410, curve).Get());
    }

    const Bytes contents = Counting(600);
    const Template privateData = Data("private", contents).With({{CKA_PRIVATE, true}});
};

TEST_F(Fx2Channel, CarriesEverythingFromLoginToLogout)
{
    // The keys are made under a plain login, because the card refuses to generate a pair once the
    // channel is open, as the loop below shows.
    session.Login();
    const KeyHandles pair = GeneratePair();
    const CK_OBJECT_HANDLE sessionKey = LoadSessionKey(Counting(32));
    session.Logout();

    for (const bool confirmationMode : {false, true}) {
        applet.bareSuccess = confirmationMode;
        card.ClearCommands();
        UseChannelAtLogin(confirmationMode);
        // Asking for the channel sends nothing; it is opened by the login that follows.
        EXPECT_EQ(card.CountCommands(), 0U);
        session.Login();
        EXPECT_EQ(applet.ChannelState(), confirmationMode ? 3 : 2);

        session.Destroy(session.Create(privateData));
        const OpenSSLKey judge(k2001, session.Get(pair.publicKey, CKA_VALUE));
        EXPECT_TRUE(judge.Verifies(contents, session.Sign(k2001.signature, pair.privateKey, contents)));
        // The card declines these two commands in both modes of the channel, whereas the MAC below
        // is tried in confirmation mode alone.
        EXPECT_FAILS(CKR_DEVICE_ERROR, GeneratePair());
        EXPECT_FAILS(CKR_DEVICE_ERROR, session.Random(8));
        if (confirmationMode) {
            EXPECT_FAILS(CKR_DEVICE_ERROR, session.Sign(CKM_GOST28147_MAC, sessionKey, contents));
        }

        session.Logout();
        // Logging out must end both the card's login and the channel.
        EXPECT_FALSE(applet.IsChannelOpen() || applet.IsVerified(PinId::User));
        EXPECT_FALSE(WasOnTheWire(AsBytes(kUserPin)) || WasOnTheWire(Counting(16)));
    }
}

TEST_F(Fx2Channel, CardThatInsistsOnItIsInitialisedAndUsed)
{
    // The query answers 1 while the card does not insist on a channel, 0 once it insists and none
    // is open, and 1 again further down, after a login has opened one.
    EXPECT_EQ(token.Query<CK_BBOOL>(VK_CTRL_FX2_CHECK_PROTECTED_CHANNEL), 1);
    applet.channelRequired = true;
    EXPECT_EQ(token.Query<CK_BBOOL>(VK_CTRL_FX2_CHECK_PROTECTED_CHANNEL), 0);
    UseChannelAtLogin();
    // A token cannot be initialised while a session with it is open.
    session.Close();

    token.Init(kSoPin, "guarded");
    EXPECT_FALSE(applet.IsChannelOpen() || applet.IsVerified(PinId::So));
    // Closing the session leaves this channel for the next call to replace.
    Session::AsSo().InitPin("first!");
    session = Session();
    // The PIN is changed without a login, so the module opens a channel for this one call and
    // closes it afterwards.
    session.SetPin("first!", "second");
    EXPECT_FALSE(applet.IsChannelOpen() || applet.IsVerified(PinId::User));
    session.Login(CKU_USER, "second");
    EXPECT_EQ(token.Label(), "guarded");
    EXPECT_EQ(token.Query<CK_BBOOL>(VK_CTRL_FX2_CHECK_PROTECTED_CHANNEL), 1);
    session.Logout();
    // The commands are not cleared in this test, so the search covers initialisation, both PIN
    // changes and the login.
    for (const ByteView pin : {ByteView(applet.soPin.value), AsBytes("first!"), AsBytes("second")})
        EXPECT_FALSE(WasOnTheWire(pin));
}

TEST_F(Fx2Channel, WrongPinCostsOneTryAndOpensNothing)
{
    UseChannelAtLogin();
    // With two tries the test can count exactly: the wrong login takes the first, the wrong old
    // PIN in SetPin the second, and then even the right PIN is locked out.
    applet.userPin.maxTries = 2;
    EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_USER, "not the PIN"));
    EXPECT_EQ(applet.userPin.failedTries, 1);
    EXPECT_FAILS(CKR_PIN_INCORRECT, session.SetPin("not the PIN", "abcdef"));
    EXPECT_FAILS(CKR_PIN_LOCKED, session.Login());
    EXPECT_FALSE(WasOnTheWire(AsBytes("not the PIN")));
}

TEST_F(Fx2Channel, PinIsNotSentToACardThatCannotProveItself)
{
    UseChannelAtLogin();
    // Three ways for the set-up to go wrong: a proof with one bit changed, an answer of the right
    // length with a useless key, and one that is a byte too short.
    const std::pair<ByteView, sim::Hook> faults[] = {
        {"80 4E 20"_hex, ChangeAnswer},
        {"80 4E 10"_hex, sim::fault::Garbage(sim::Join(sim::Bytes(72, 1), "90 00"_hex))}, // not on the curve
        {"80 4E 10"_hex, sim::fault::Garbage(sim::Join(sim::Bytes(71, 1), "90 00"_hex))},
    };
    for (const auto& [command, fault] : faults) {
        card.FailAt(1, fault, command);
        EXPECT_FAILS(CKR_GENERAL_ERROR, session.Login());
    }
    // The prefix covers the user's PIN commands in both plain and protected form, so the PIN was
    // not presented at all. The login after it shows that the failures left nothing behind.
    EXPECT_EQ(card.CountCommands("80 0A"_hex), 0U);
    session.Login();
}

TEST_F(Fx2Channel, OpensWithTheHostsKeyPair)
{
    const OpenSSLKey host;
    session.Login(CKU_SO, kSoPin);
    const CK_OBJECT_HANDLE key = session.Create(host.TokenObject());
    // The curve of the channel's key pair is restricted: this one is refused before the permitted
    // one is used.
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, CreateChannelKey(OID::kGostR3410CryptoProB));
    CreateChannelKey(OID::kGostR3410CryptoProXchA);

    // A handle that exists but belongs to a data object is no better than an unknown one.
    EXPECT_FAILS(CKR_KEY_HANDLE_INVALID, OpenWithKey(session.Create(Data("x")), host.PrivateValue()));
    // The first value is a proper private key, but it does not belong to the public key on the
    // card.
    for (const Bytes& wrong : {OpenSSLKey().PrivateValue(), Bytes(32)})
        EXPECT_FAILS(CKR_GENERAL_ERROR, OpenWithKey(key, wrong));
    card.FailAt(1, sim::fault::Garbage(sim::Join(sim::Bytes(63, 1), "90 00"_hex)), "80 1C 70"_hex);
    EXPECT_FAILS(CKR_GENERAL_ERROR, OpenWithKey(key, host.PrivateValue()));
    EXPECT_FALSE(applet.IsChannelOpen());

    OpenWithKey(key, host.PrivateValue());
    // The channel's key pair cannot be replaced while the channel is in use.
    EXPECT_FAILS(CKR_DEVICE_ERROR, CreateChannelKey());
    session.InitPin("abcdef");
    EXPECT_FALSE(WasOnTheWire(AsBytes("abcdef")));
    EXPECT_EQ(token.Query<ExtendedInfo>(VK_CTRL_FX2_GET_EXTENDED_INFO).channelState, 2U);

    token.ControlRecord(VK_CTRL_FX2_SET_PROTECTED_CHANNEL, ChannelSettings{});
    // Closing the channel by the control takes its state from 2 back to 1 and leaves the SO logged
    // in.
    EXPECT_EQ(token.Query<ExtendedInfo>(VK_CTRL_FX2_GET_EXTENDED_INFO).channelState, 1U);
    EXPECT_EQ(session.State(), CKS_RW_SO_FUNCTIONS);
}

TEST_F(Fx2Channel, InterferenceFailsTheCallAndNothingFollowsInTheClear)
{
    LogInThroughChannel();
    sim::Bytes earlier;
    // Captures by reference, so it returns whatever answer was recorded last: a genuine one, but
    // from an earlier message of the channel.
    const auto replayAnswer = [&](sim::ByteView command, const sim::Execute& execute) {
        execute(command);
        return earlier;
    };
    // The card receives the same message twice, and the host sees the answer to the second.
    const auto replayCommand = [](sim::ByteView command, const sim::Execute& execute) {
        execute(command);
        return execute(command);
    };
    const auto record = [&](sim::ByteView command, const sim::Execute& execute) { return earlier = execute(command); };

    // The last hook gives a bare 0x9000, a success without the protection that a genuine answer
    // carries.
    const sim::Hook faults[] = {ChangeCommand, ChangeAnswer, replayCommand, replayAnswer, sim::fault::Status(0x9000)};
    for (const sim::Hook& fault : faults) {
        SCOPED_TRACE(&fault - faults);
        // The undisturbed selection made by token.Info supplies the earlier answer, and it must be
        // recorded in the same channel before the fault is armed.
        card.FailAt(1, record, kProtectedSelection);
        token.Info();
        card.FailAt(1, fault, kProtectedSelection);
        EXPECT_FAILS(CKR_GENERAL_ERROR, session.SetPin(kUserPin, "abcdef"));
        // The selection failed, so the PIN command that would follow it must not be sent in either
        // form.
        EXPECT_EQ(card.CountCommands("80 0A"_hex), 0U);

        // The plain C call is used because its result does not matter: the failed channel may
        // already have ended the login.
        C_Logout(session);
        session.Login();
        card.ClearCommands();
    }
}

TEST_F(Fx2Channel, InterferenceIsNotMistakenForAMissingObjectOrABlankToken)
{
    LogInThroughChannel();
    const CK_OBJECT_HANDLE object = session.Create(privateData);
    card.FailAt(1, ChangeAnswer, kProtectedRead);
    EXPECT_FAILS(CKR_GENERAL_ERROR, session.Find());
    // The failed search must not have forgotten the object either, so the next one returns it
    // under the same handle.
    EXPECT_EQ(session.FindOne({{CKA_LABEL, "private"}}), object);

    // An answer that was tampered with is an error, not a sign that the token holds nothing. The
    // answer two lines on carries a success status but unusable contents, and gives another code.
    card.FailAt(1, ChangeAnswer, "80 4C 81"_hex);
    EXPECT_FAILS(CKR_GENERAL_ERROR, token.Info());
    card.FailAt(1, sim::fault::Garbage(sim::FromHex("01 02 90 00")), "80 4C 81"_hex);
    EXPECT_FAILS(CKR_DEVICE_ERROR, token.Info());
}

TEST_F(Fx2Channel, DroppedMessageIsNoticedAtTheNextOne)
{
    LogInThroughChannel();
    // The host is told of success for one of the hash's messages. The loss shows when the two
    // sides no longer agree at the following message, and the digest fails instead of omitting
    // data.
    card.FailAt(1, sim::fault::Status(0x9000), "80 3E 41"_hex);
    EXPECT_FAILS(CKR_GENERAL_ERROR, session.Digest(CKM_GOSTR3411, contents));
    EXPECT_EQ(session.State(), CKS_RW_PUBLIC_SESSION);
}

TEST_F(Fx2Channel, PrivateContentsAreNotPutBackInTheClear)
{
    LogInThroughChannel();
    const CK_OBJECT_HANDLE object = session.Create(privateData);
    card.FailAt(1, ChangeCommand, "80 4C 21"_hex);
    EXPECT_FAILS(CKR_GENERAL_ERROR, session.Set(object, {{CKA_LABEL, "a longer label"}}));
    // Falling back to the plain command here would send the private contents outside the channel.
    EXPECT_EQ(card.CountCommands("80 4C 10"_hex), 0U);
}

TEST_F(Fx2Channel, SelectingAnotherAppletCostsOneCall)
{
    LogInThroughChannel();
    // Sent straight to the card, behind the module's back, so the module still believes that its
    // own applet and channel are in place. The last status byte 0 belongs to 90 00.
    ASSERT_EQ(card.Transmit(sim::FromHex("00 A4 04 00 07 A0000001510000")).back(), 0);
    EXPECT_FAILS(CKR_GENERAL_ERROR, session.Create(privateData));
    // The failed call has cleared the old state, so a login suffices to open a new channel.
    session.Login();
    EXPECT_TRUE(applet.IsChannelOpen());
    session.Create(privateData);
}

// Closing the channel leaves the request for it in force, so the login that the module renews after another applet
// was selected opens it first, for the SO as for the user.
TEST_F(Fx2Channel, RenewedLoginGoesThroughTheChannel)
{
    // The SO's bytes are a view into the applet's stored PIN, so that value must not be replaced
    // while the rows are in use.
    const struct
    {
        CK_USER_TYPE user;
        std::string_view pin;
        Template object;
        ByteView presented;
    } logins[] = {
        {CKU_USER, kUserPin, privateData, AsBytes(kUserPin)},
        {CKU_SO, kSoPin, Data("public", contents), applet.soPin.value},
    };
    UseChannelAtLogin();
    for (const auto& login : logins) {
        session.Login(login.user, login.pin);
        token.ControlRecord(VK_CTRL_FX2_SET_PROTECTED_CHANNEL, ChannelSettings{});
        EXPECT_FALSE(applet.IsChannelOpen());
        // Reading this data selects another applet, which ends the card's login while the slot
        // still counts as logged in.
        token.Query<IsdData>(VK_CTRL_GET_ISD_DATA);
        card.ClearCommands();

        session.Destroy(session.Create(login.object));
        EXPECT_TRUE(applet.IsChannelOpen());
        // A protected command has the plain one's P1 plus 1.
        EXPECT_EQ(card.CountCommands("80 0A 10"_hex) + card.CountCommands("80 3A 10"_hex), 0U);
        // The user's PIN goes out with 80 0A and the SO's with 80 3A. The sum is 1 for either row,
        // so the PIN was presented exactly once and in protected form.
        EXPECT_EQ(card.CountCommands("80 0A 11"_hex) + card.CountCommands("80 3A 11"_hex), 1U);
        EXPECT_FALSE(WasOnTheWire(login.presented) || WasOnTheWire(contents));
        session.Logout();
    }
}

TEST_F(Fx2Channel, LoginIsNotRenewedWithoutTheChannel)
{
    LogInThroughChannel();
    token.ControlRecord(VK_CTRL_FX2_SET_PROTECTED_CHANNEL, ChannelSettings{});
    token.Query<IsdData>(VK_CTRL_GET_ISD_DATA);
    card.ClearCommands();

    // The set-up of the channel fails during the renewal, and the module must give up instead of
    // presenting the PIN without it.
    card.FailAt(1, sim::fault::Status(0x6A80), "80 4E 10"_hex);
    EXPECT_FAILS(CKR_GENERAL_ERROR, session.Create(privateData));
    EXPECT_EQ(card.CountCommands("80 0A"_hex), 0U);
    EXPECT_FALSE(WasOnTheWire(contents));
    // The slot's login has ended with the card's, and the next one opens the channel again.
    EXPECT_EQ(session.State(), CKS_RW_PUBLIC_SESSION);
    session.Login();
    EXPECT_TRUE(applet.IsChannelOpen());
}

// A PIN that the card no longer takes ends the slot's login in the same way with the channel as without it.
TEST_F(Fx2Channel, RenewedLoginWithAPinChangedElsewhereEndsTheLogin)
{
    // The plain round has to come first, because the request for the channel stays in force once
    // it is made.
    for (const bool channel : {false, true}) {
        SCOPED_TRACE(channel);
        if (channel)
            UseChannelAtLogin();
        session.Login();
        token.ControlRecord(VK_CTRL_FX2_SET_PROTECTED_CHANNEL, ChannelSettings{});
        token.Query<IsdData>(VK_CTRL_GET_ISD_DATA);
        const sim::Bytes pin = applet.userPin.value;
        applet.userPin.value = sim::FromText("changed elsewhere");

        EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Create(privateData));
        EXPECT_EQ(session.State(), CKS_RW_PUBLIC_SESSION);
        // The kept PIN was dropped after the first refusal, so this call presents nothing and the
        // counter stays at 1.
        EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Create(privateData));
        EXPECT_EQ(applet.userPin.failedTries, 1);
        // Puts back the PIN and the counter, so that the second round starts as the first did.
        applet.userPin.value = pin;
        applet.userPin.failedTries = 0;
    }
}

// The vendor control may close the channel of a login in force; a PIN change then opens it again before the old PIN
// is proven.
TEST_F(Fx2Channel, PinChangeAfterTheChannelWasClosedOpensItAgain)
{
    LogInThroughChannel();
    token.ControlRecord(VK_CTRL_FX2_SET_PROTECTED_CHANNEL, ChannelSettings{});
    EXPECT_FALSE(applet.IsChannelOpen());
    card.ClearCommands();

    session.SetPin(kUserPin, "changed");
    EXPECT_TRUE(applet.IsChannelOpen());
    // The applet holds the new PIN, so the change did reach the card although neither PIN can be
    // seen in the commands.
    EXPECT_EQ(applet.userPin.value, sim::FromText("changed"));
    EXPECT_FALSE(WasOnTheWire(AsBytes(kUserPin)) || WasOnTheWire(AsBytes("changed")));
}

// So do the controls that carry the signature PIN or the PUK, whether the user resets the signature PIN or proves the
// current one, and whether the SO sets the PUK or the user receives it.
TEST_F(Fx2Channel, PinControlsAfterTheChannelWasClosedOpenItAgain)
{
    Bytes received(7, 0);
    // The rows depend on their order. The second proves the signature PIN that the first set, and
    // the last fetches a PUK into the buffer that is compared after the loop.
    const struct
    {
        const char* name;
        CK_USER_TYPE user;
        std::string_view pin;
        ByteView presented;
        std::function<void()> control;
        ByteView plainCommand;
        std::vector<std::string_view> secrets;
    } controls[] = {
        {"signature PIN reset",
         CKU_USER,
         kUserPin,
         AsBytes(kUserPin),
         [&] { SetSignaturePin("signing"); },
         "80 0A 30 00"_hex,
         {"signing"}},
        {"signature PIN changed",
         CKU_USER,
         kUserPin,
         AsBytes(kUserPin),
         [&] { SetSignaturePin("newer!", "signing"); },
         "80 0A 20 00"_hex,
         {"newer!", "signing"}},
        {"PUK set",
         CKU_SO,
         kSoPin,
         applet.soPin.value,
         [&] {
             token.ControlRecord(VK_CTRL_FX2_SET_PUK, PukInfo{nullptr, 0, Ptr("puk-puk"), 7});
         },
         "80 3A 30 00"_hex,
         {"puk-puk"}},
        {"PUK received",
         CKU_USER,
         kUserPin,
         AsBytes(kUserPin),
         [&] {
             token.ControlRecord(VK_CTRL_FX2_SET_PUK, PukInfo{nullptr, 0, received.data(), Len(received)});
         },
         "80 0A 20 00"_hex,
         {}},
    };
    UseChannelAtLogin();
    for (const auto& row : controls) {
        SCOPED_TRACE(row.name);
        session.Login(row.user, row.pin);
        token.ControlRecord(VK_CTRL_FX2_SET_PROTECTED_CHANNEL, ChannelSettings{});
        EXPECT_FALSE(applet.IsChannelOpen());
        card.ClearCommands();

        row.control();
        EXPECT_TRUE(applet.IsChannelOpen());
        sim::Bytes protectedCommand = sim::Copy(row.plainCommand);
        // Raises P1 by one to get the protected form, for example 80 0A 30 00 becomes 80 0A 31 00.
        ++protectedCommand.at(2);
        EXPECT_EQ(card.CountCommands(row.plainCommand), 0U);
        EXPECT_EQ(card.CountCommands(protectedCommand), 1U);
        for (const std::string_view secret : row.secrets)
            EXPECT_FALSE(WasOnTheWire(AsBytes(secret))) << secret;
        EXPECT_FALSE(WasOnTheWire(row.presented));
        session.Logout();
    }
    EXPECT_EQ(applet.signaturePin.value, sim::FromText("newer!"));
    EXPECT_EQ(sim::Copy(received), applet.puk.value);
}

TEST_F(Fx2Channel, CounterWrapsRound)
{
    // The counter starts from eight random bytes of the card's.
    applet.random = [](size_t count) { return count == 8 ? sim::FromHex("0102030405FFFFFC") : sim::Random(count); };
    const LogCapture log;
    LogInThroughChannel();
    EXPECT_EQ(token.Label(), "FX2");
    // The start ends in FF FF FC, and four increments take its last two bytes through FFFD, FFFE
    // and FFFF to 0000. The byte FF before them stays as it is, so the count wraps within two
    // bytes and carries nothing upwards.
    EXPECT_TRUE(log.Contains("m_A increased (len: 008): 01 02 03 04 05 FF 00 00"));
}

} // namespace
} // namespace vk::test
