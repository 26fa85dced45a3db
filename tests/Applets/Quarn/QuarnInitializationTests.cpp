/*
 * Runs token initialisation against a simulated card and checks both what the library reports and
 * what is left on the card. MakeReadyCard supplies a model card, and two tests tie it to the
 * outcome of a real initialisation, one file by file and one by whole snapshot. Others plant
 * refusals, remove secrets or let the card vanish midway, then check which rights, contents and
 * sessions remain. Tests on QuarnOnEveryLink repeat for each link parameter.
 */
#include "Applets/Quarn/QuarnTest.h"

#include <ctime>

namespace vk::test {
namespace {

using namespace sim::quarn;
using testing::ElementsAre;
using testing::HasSubstr;

// The start date is the text from byte 7 to the end of this file.
constexpr std::string_view kDatesFile = "3F00 3000 EEEF";
constexpr std::string_view kTokenInfoFile = "3F00 3000 C000";

std::string Today()
{
    // The date is in UTC. strftime fills the buffer and returns the length before the string is
    // constructed from both.
    const std::time_t now = std::time(nullptr);
    char date[16];
    return {date, std::strftime(date, sizeof date, "%Y%m%d", std::gmtime(&now))};
}

void SetNewSoPin(PersonalizationData& profile, std::string_view pin)
{
    profile.NewAdminPinLength = static_cast<CK_BYTE>(CopyTo(profile.NewAdminPin, AsBytes(pin)));
}

TEST_P(QuarnOnEveryLink, ANewCardGetsTheTreeOfEachPinType)
{
    for (const uint8_t pinType : {1, 3, 4, 5}) {
        SCOPED_TRACE(int{pinType});
        const bool challenge = pinType == 4;
        // Taken before the card is initialised, so that a run across midnight still matches one of
        // the two dates allowed below.
        const std::string before = Today();
        StartBlank();
        EXPECT_FALSE(token.Info().flags & CKF_TOKEN_INITIALIZED);
        Personalise([&](PersonalizationData& profile) {
            profile.UserPinType = pinType;
            profile.AdminIsChalResp = challenge;
            // Three different bytes make a swapped or lost byte visible in the comparison.
            profile.PinValidityDays = 0x010203;
        });
        EXPECT_EQ(applet->SecureSession(), GetParam().agreement);
        if (pinType != VK_PKI_USER_FINGER)
            Session::AsSo().InitPin(kUserPin);

        const std::string date(AsText(File(kDatesFile)).substr(7));
        EXPECT_THAT(date, testing::AnyOf(before, Today()));
        // The model gets the date read from the card, so comparing the files does not depend on
        // the clock.
        const auto model = MakeReadyCard({.userPinType = pinType,
                                          .soChallengeResponse = challenge,
                                          .secureMessaging = GetParam().agreement,
                                          .pinValidityDays = 0x010203,
                                          .startDate = date});
        auto& expected = model->Get<sim::QuarnApplet>();
        // What validation changes in the default profile, and the flag that only C_InitPIN stores.
        expected.At("3F00 3000 EEEE").data.at(22) = 0;
        expected.At("3F00 3000 EEEE").data.at(72) = 1;
        // A fingerprint user skipped InitPin above, so the model must not carry the flag. Its
        // value 0x08 lies in the lowest byte, so clearing one byte is enough.
        if (pinType == VK_PKI_USER_FINGER)
            expected.At(kTokenInfoFile).data.at(96) &= ~CKF_USER_PIN_INITIALIZED;

        // The loop below visits only the expected files, so a surplus file on the card would show
        // up in this count alone.
        EXPECT_EQ(applet->files.size(), expected.files.size());
        for (const auto& [path, file] : expected.files)
            EXPECT_EQ(sim::ToHex(applet->At(sim::ToHex(path)).Encode()), sim::ToHex(file.Encode())) << sim::ToHex(path);
    }
}

// Unlike the test above, this one uses the default profile without edits and needs no corrections
// to the model, so any change to what initialisation writes must also be made in MakeReadyCard.
TEST_F(QuarnTest, TheReadyCardIsWhatInitialisationLeaves)
{
    StartBlank();
    token.Init(kSoPin, "Quarn");
    Session::AsSo().InitPin(kUserPin);

    const std::string date(AsText(File(kDatesFile)).substr(7));
    EXPECT_EQ(sim::ToHex(card->Snapshot()), sim::ToHex(MakeReadyCard({.startDate = date})->Snapshot()));
}

TEST_P(QuarnOnEveryLink, InitialisingAgainTakesTheSoPinAndErasesEverything)
{
    Start();
    Session::AsUser().Create({{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_VALUE, "old"}});

    // A wrong SO PIN uses up one try and must be rejected before erasing starts: the private
    // object is still listed afterwards.
    EXPECT_FAILS(CKR_PIN_INCORRECT, token.Init("not the PIN", "New"));
    EXPECT_EQ(Tries(id::kSo), 2);
    EXPECT_THAT(applet->List(kPrivateDirectory), ElementsAre(0x0600));

    token.Init(kSoPin, "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87");
    Restart();
    EXPECT_EQ(token.Label(), "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87");
    EXPECT_THAT(applet->List(kPrivateDirectory), ElementsAre());
    // The user PIN is erased with the objects, so the token has no user login until the SO sets a
    // new one.
    EXPECT_FAILS(CKR_USER_PIN_NOT_INITIALIZED, Session::AsUser());
}

TEST_P(QuarnOnEveryLink, InitialisationLendsNobodyTheSosRights)
{
    constexpr uint8_t kDeleteFile = 0xE4;
    constexpr uint8_t kUpdateBinary = 0xD6;
    Start({.userPinType = VK_PKI_USER_FINGER});
    // Each refusal interrupts initialisation at a different command. The SO must not stay verified
    // after the error, and the secure session must be as the link had it. The second round starts
    // from whatever the first one left behind.
    for (const uint8_t refused : {kDeleteFile, kUpdateBinary}) {
        AnswerInstead(refused, sim::sw::kInternalError);
        EXPECT_FAILS(CKR_DEVICE_ERROR, token.Init(kSoPin, "New"));
        EXPECT_FALSE(applet->IsVerified(id::kSo));
        EXPECT_EQ(applet->SecureSession(), GetParam().agreement);
    }

    token.Init(kSoPin, "New");
    const VK_BIOMETRIC_ENROLLMENT stranger{1, Ptr("finger"), 6, Ptr("public"), 6, Ptr("name"), 4};
    // Initialisation itself needs the SO's rights, so this checks that a successful run gives them
    // up too: enrolling a finger without a login is refused.
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, token.ControlRecord(VK_CTRL_BIOMETRIC_ENROLL_FINGER, stranger));
}

// The closing logout is the one step that may fail without unmaking what came before it.
TEST_P(QuarnOnEveryLink, ACardThatKeepsTheSoVerifiedAfterwardsStillGetsItsToken)
{
    constexpr uint8_t kResetPinStatus = 0x28;
    Start();
    // Opened before initialisation to show that a successful Init closes existing sessions, even
    // when the final logout is refused.
    const Session before;
    const LogCapture log;
    AnswerInstead(kResetPinStatus, sim::sw::kInternalError);
    token.Init(kSoPin, "Built");

    EXPECT_FALSE(CancelAnswer());
    EXPECT_THAT(log.Text(), HasSubstr("The card kept the SO verified after initialisation: 0x30"));
    EXPECT_EQ(token.Label(), "Built");
    EXPECT_FAILS(CKR_SESSION_CLOSED, before.Info());
    Session::AsSo();
}

TEST_P(QuarnOnEveryLink, ACardThatAllowsItIsWipedWithoutTheSoPin)
{
    Start({}, {.wipeAllowed = true});
    EXPECT_EQ(token.Query<PersonalizationData>(VK_CTRL_PKI_GET_COMPLEXITY).AllowCardWipe, 1);

    // The PIN given here is not the current one. With wiping allowed it is not compared with the
    // old PIN but becomes the new SO PIN.
    token.Init("a new PIN", "");
    EXPECT_EQ(token.Label(), "");
    EXPECT_FALSE(token.Info().flags & CKF_USER_PIN_INITIALIZED);
    Session::AsSo(0, "a new PIN");
}

TEST_F(QuarnTest, AnSoSecretThatNoLoginAcceptsIsRefusedBeforeErasing)
{
    // With wiping allowed, no check of the old PIN would stop the call, so the length check has to
    // come before the first change to the card.
    Start({}, {.wipeAllowed = true});
    const sim::Bytes before = card->Snapshot();

    const struct
    {
        bool challenge;
        std::string_view inProfile;
        std::string_view given;
    } cases[] = {{false, "123", kSoPin}, {true, "1234567", kSoPin}, {true, "", "1234"}, {true, "", "1234567812345678"}};
    // In the first two rows the profile's PIN is at fault, since kSoPin serves elsewhere; it
    // therefore takes precedence over the given one. In the last two the given secret is judged,
    // and with challenge-response both 4 and 16 characters are refused.
    for (const auto& row : cases) {
        const auto change = [&](PersonalizationData& profile) {
            profile.AdminIsChalResp = row.challenge;
            SetNewSoPin(profile, row.inProfile);
        };
        EXPECT_FAILS(CKR_PIN_LEN_RANGE, Personalise(change, row.given)) << row.inProfile << '/' << row.given;
    }
    EXPECT_EQ(card->Snapshot(), before);
}

TEST_F(QuarnTest, TheProfilesNewSoPinServesOnce)
{
    Start();
    Personalise([](PersonalizationData& profile) { SetNewSoPin(profile, "from profile"); });
    // The length reads back as zero once the PIN has been used. If it were kept, the next Init
    // would set "from profile" again and the login with "changed" at the end would fail.
    EXPECT_EQ(token.Query<PersonalizationData>(VK_CTRL_PKI_GET_COMPLEXITY).NewAdminPinLength, 0);
    Session::AsSo(0, "from profile").SetPin("from profile", "changed");

    token.Init("changed", "Again");
    Session::AsSo(0, "changed");
}

TEST_F(QuarnTest, AMissingSecretStopsTheCallBeforeItSendsAnything)
{
    Start({.userPinType = 4});
    const Session session = Session::AsSo();
    const auto initToken = [&] { token.Init(kSoPin, "New"); };
    const auto enroll = [&] { token.Control(VK_CTRL_BIOMETRIC_ENROLL_AUTO); };
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"VKPKCS11_QUARN_BUILTIN_PIN", initToken},
        {"VKPKCS11_QUARN_INTERNAL_PIN", initToken},
        {"VKPKCS11_QUARN_BUILTIN_PIN", enroll},
        {"VKPKCS11_QUARN_DEFAULT_SO_PIN", enroll},
        {"VKPKCS11_QUARN_BUILTIN_PIN", [&] { session.InitPin("1234"); }},
    };
    // The SO login above sent commands of its own, so the count starts after it.
    card->ClearCommands();
    for (const auto& row : cases) {
        // The variable is missing only for this row. The log must name it, because the return code
        // is the same for every secret.
        const ScopedVariable unset(row.first, std::nullopt);
        const LogCapture log;
        EXPECT_FAILS(CKR_FUNCTION_FAILED, row.second());
        EXPECT_THAT(log.Text(), HasSubstr(row.first));
    }
    EXPECT_EQ(card->CountCommands(), 0U);
}

TEST_F(QuarnTest, AnInitialisationCutShortAnywhereCanBeRepeated)
{
    Start();
    card->ClearCommands();
    token.Init(kSoPin, "New");

    // The undisturbed run gives the number of commands, and each of them is then lost once, from
    // the last to the first. Start restores a ready card for every round.
    for (size_t n = card->CountCommands(); n > 0; --n) {
        SCOPED_TRACE(n);
        Start();
        card->FailAt(n, sim::fault::VanishBefore());
        // Losing the card must be reported even at the last command.
        EXPECT_NE(RvOf([&] { token.Init(kSoPin, "New"); }), CKR_OK);

        Insert(card);
        // The half-built card is put back and the library restarted, so the second Init can rely
        // only on what the card holds and must still accept the old SO PIN.
        Restart();
        token.Init(kSoPin, "Newer");
        ASSERT_EQ(token.Label(), "Newer");
    }
}

TEST_P(QuarnOnEveryLink, TheTokenDescribesItself)
{
    Start();
    const std::string_view label = "\xD0\x9C\xD0\xB5\xD1\x82\xD0\xBA\xD0\xB0 1";
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, token.Control(VK_CTRL_SET_LABEL, AsBytes(label)));
    {
        const Session session = Session::AsUser();
        token.Control(VK_CTRL_SET_LABEL, AsBytes(label));
    }
    // Memory sizes are read high byte first and may differ in width: 00012000 gives 0x12000 and
    // 8001 gives 0x8001, with no sign extension.
    applet->cardData[0x0110] = sim::FromHex("00 01 20 00");
    applet->cardData[0x0111] = sim::FromHex("80 01");
    Restart();

    const CK_TOKEN_INFO info = token.Info();
    EXPECT_EQ(Unpadded(info.label), label);
    EXPECT_EQ(Unpadded(info.manufacturerID), "Norveth R.D.");
    EXPECT_EQ(Unpadded(info.model), "Velkor Quarn");
    EXPECT_EQ(Unpadded(info.serialNumber), kSerialNumber);
    EXPECT_EQ(info.flags, CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_WRITE_PROTECTED);
    EXPECT_THAT((std::array{info.ulMinPinLen, info.ulMaxPinLen, info.ulTotalPublicMemory, info.ulFreePrivateMemory}),
                ElementsAre(4, 16, 0x12000, 0x8001));

    // A token information file one byte short counts as no token at all, and a memory size of
    // three bytes is reported as unavailable instead of being read as a number.
    applet->At(kTokenInfoFile).data.pop_back();
    applet->cardData[0x0110] = sim::FromHex("01 02 03");
    EXPECT_FALSE(token.Info().flags & CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(token.Info().ulTotalPrivateMemory, CK_UNAVAILABLE_INFORMATION);
}

} // namespace
} // namespace vk::test
