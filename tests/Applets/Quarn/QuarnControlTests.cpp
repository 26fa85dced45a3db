/*
 * Drives the token's control calls against a simulated card and looks at both sides: what the
 * caller gets back and what the card's files, keys and counters hold. A profile set by a control
 * call waits for the next Init, which writes it to several files, and later queries put it
 * together from them again. Tests damage those files or let single transmissions fail, to separate
 * what is reported from what the driver goes on using. Tests of QuarnOnEveryLink run once for each
 * kind of link, with the agreement given by GetParam.
 */
#include "Applets/Quarn/QuarnTest.h"

namespace vk::test {
namespace {

using namespace sim::quarn;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr std::string_view kPolicyFile = "3F00 3000 EEEE";

PersonalizationData GetProfile()
{
    return Token().Query<PersonalizationData>(VK_CTRL_PKI_GET_COMPLEXITY);
}

TEST_P(QuarnOnEveryLink, EveryFieldOfAProfileHasItsPlaceOnTheCard)
{
    Start();
    // Wherever the ranges allow it, no two neighbours are alike.
    Bytes record = Concat({Hex("00 3412 0B 0C 05 00 04000000 77  06 0F 01 02 03 04 05 77  07 0E 06 07 08 09 0A"
                               "77777777 6D010000 01 40 9BC42000 09 2A 2B 01 0B 0C 0D 0E"),
                           Bytes(63, 0x77), Hex("77 03 01"), Text("20000101"), Hex("77 00000000 00"), Bytes(16)});
    // Offset 124 is the secure messaging mode, so the profile asks for the agreement of the link
    // under test.
    record.at(124) = static_cast<uint8_t>(GetParam().agreement);
    token.Control(VK_CTRL_PKI_SET_COMPLEXITY, record);
    // The record has 0B, which is 11, at offset 3. The query still says 10, because a profile that
    // was set has no effect before Init.
    EXPECT_EQ(GetProfile().UserMaxAttempts, 10);
    token.Init(kSoPin, "Personal");

    // On the card each setting is a two-byte tag, a length and a value, and some numbers change
    // their byte order: 3412 in the record is 1234 here, and 9BC42000 is 0020C49B.
    EXPECT_EQ(File(kPolicyFile),
              Concat({Hex("02C0 07 1234 0B 0C 05 00 04  02C2 0A 00 06 0F 01 02 03 00 04 05 00"
                          "02C3 0A 00 07 0E 06 07 08 00 09 0A 00  02C1 01 00  02C5 04 00000000  02C6 04 6D010000"
                          "02C8 01 01  02C9 01 40  02CA 04 0020C49B  02CB 01 09  02CC 01 2A  02CD 01 2B  02CF 01 01"
                          "02D1 02 0B0C  02D2 02 0D0E  02D3 3F"),
                      Bytes(11), Hex("1010"), Bytes(10), Hex("101004"), Bytes(37),
                      Hex("02D5 01 00  02D6 01 03  02D7 01 00")}));

    Restart();
    // Reserved bytes are reset, the card decides on wiping, and the date is the day of initialisation.
    for (const auto& [offset, size] : {std::pair{11, 1}, {19, 1}, {27, 4}, {35, 1}, {49, 64}})
        std::fill_n(record.begin() + offset, size, 0);
    record.at(123) = 100;
    // The expected date comes from the card's own file, so the test does not depend on the clock.
    std::ranges::copy(ByteView(applet->At("3F00 3000 EEEF").data).last(8), record.begin() + 115);
    EXPECT_EQ(token.Query(VK_CTRL_PKI_GET_COMPLEXITY), record);
}

TEST_F(QuarnTest, AProfileIsCheckedAndItsGapsAreFilled)
{
    Start();
    // A record of zeros is accepted: zero stands for a value to be filled in. Only the exact size
    // of 145 bytes will do.
    token.Control(VK_CTRL_PKI_SET_COMPLEXITY, Bytes(145));
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, token.Control(VK_CTRL_PKI_SET_COMPLEXITY, Bytes(144)));

    // Offset, value and message. Out-of-range values are printed in hexadecimal without a prefix,
    // so 16 appears as 10 and 101 as 65. UserPinType starts at offset 7 with its lowest byte
    // first, so a 1 at offset 8 is 0x100.
    const std::tuple<size_t, uint8_t, const char*> refused[] = {
        {3, 16, "data.UserMaxAttempts out of range: 10"},
        {6, 0xFF, "data.AdminIsChalResp incorrect value: 0xFF"},
        {7, 2, "data.UserPinType incorrect value: 0x2"},
        {8, 1, "data.UserPinType incorrect value: 0x100"},
        {12, 3, "data.UserMinChars out of range: 3"},
        {25, 17, "data.AdminMinDigits out of range: 11"},
        {36, 101, "data.BioImageQuality out of range: 65"},
        {37, 1, "data.BioFalseMatchRate incorrect value: 0x1"},
        {124, 3, "data.SecureMessagingMode incorrect value: 0x3"},
        {128, 17, "data.NewAdminPinLength out of range: 11"},
    };
    for (const auto& [offset, value, complaint] : refused) {
        // All other bytes are zero, which is accepted, so the complaint can only be about this
        // one.
        Bytes record(145);
        record.at(offset) = value;
        const LogCapture log;
        EXPECT_FAILS(CKR_DATA_INVALID, token.Control(VK_CTRL_PKI_SET_COMPLEXITY, record));
        EXPECT_THAT(log.Text(), HasSubstr(complaint));
    }

    token.Init(kSoPin, "Filled");
    // Zeros have become usable values: 0F, or 15, for the attempts at offset 3, 4 for the fewest
    // characters at offset 12 and 32, or 50, for the image quality at offset 36.
    EXPECT_EQ(ToBytes(ByteView(token.Query(VK_CTRL_PKI_GET_COMPLEXITY)).first(49)),
              Hex("00 0000 0F 00 0F 00 01000000 00  04 04 0000000000 00  04 04 0000000000"
                  "00000000 00000000 00 32 DC460300 01 0000 00 10101010"));
}

TEST_F(QuarnTest, ADamagedProfileGivesWayToTheDefaults)
{
    constexpr size_t kImageQualityTag = 60;
    Start({.userTries = 7});
    sim::Bytes& file = applet->At(kPolicyFile).data;

    // Five bytes are the whole last setting, 02D7 01 00, and the value of 02D6 before it. The file
    // now ends inside a setting, yet those before the cut still count.
    file.resize(file.size() - 5);
    applet->files.erase(sim::FromHex("3F00 3000 EEEC"));
    EXPECT_EQ(GetProfile().UserMaxAttempts, 7);
    EXPECT_EQ(GetProfile().BioType, 1);

    // An optional setting of the wrong size counts as missing.
    const sim::Bytes unlockSetting = sim::FromHex("02CF 01 00");
    const auto unlock = std::ranges::search(file, unlockSetting).begin();
    ASSERT_NE(unlock, file.end());
    // The length becomes 2 and a second value byte is put in, so the settings behind it can still
    // be found. The insertion comes last because it may invalidate the iterator.
    unlock[2] = 2;
    file.insert(unlock + 3, 1);
    EXPECT_EQ(GetProfile().UserMaxAttempts, 7);
    EXPECT_EQ(GetProfile().UserMustChangeAfterUnlock, 0);

    ASSERT_EQ(file.at(kImageQualityTag - 1), 0xC9);
    // Index 60 is the length byte of 02C9. No byte is added this time, so the reader takes one
    // from the next tag and loses its place. The whole profile then gives way, and the attempts go
    // from 7 to 10.
    file.at(kImageQualityTag) = 2;
    EXPECT_EQ(GetProfile().UserMaxAttempts, 10);

    StartBlank({.biometric = true});
    EXPECT_TRUE(token.Info().flags & CKF_PROTECTED_AUTHENTICATION_PATH);
}

// A card that once fails to answer is reported as the defaults, but the driver acts only on what the card has told.
TEST_F(QuarnTest, AFailedTransmissionGivesTheDefaultsAndLeavesTheDriversKnowledge)
{
    constexpr size_t kFlagsOfThePinsChange = 98;
    Start({.userPinType = VK_PKI_USER_PIN_OR_FINGER, .userTries = 7});
    // The file holds the upper half of the token flags, hence the shift: 0x00080000 becomes 0x08.
    applet->At("3F00 3000 C000").data.at(kFlagsOfThePinsChange) |= CKF_USER_PIN_TO_BE_CHANGED >> 16;
    Restart();
    // Lets the nth read from now on fail; commands that do not start with 00B0 are not counted.
    const auto failRead = [&](size_t n) { card->FailAt(n, sim::fault::TransmitFailure(), Hex("00B0")); };
    // A private session object. Creating it asks for the user's rights but leaves nothing on the
    // card, which the comparison of snapshots at the end relies on.
    const Template secret{{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, false}, {CKA_PRIVATE, true}};
    const sim::Bytes before = card->Snapshot();
    {
        const Session session = Session::AsUser();
        EXPECT_FAILS(CKR_PIN_EXPIRED, session.Create(secret));
        failRead(1);
        const CK_TOKEN_INFO info = token.Info();
        EXPECT_EQ(info.flags & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED), 0U);
        EXPECT_EQ(Unpadded(info.label), "");
        EXPECT_EQ(Unpadded(info.model), "Velkor Quarn");
        EXPECT_TRUE(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
        // The token info just reported no PIN to be changed, but the driver still knows of it and
        // refuses as before.
        EXPECT_FAILS(CKR_PIN_EXPIRED, session.Create(secret));
        EXPECT_TRUE(token.Info().flags & CKF_TOKEN_INITIALIZED);
    }

    // Written over a file that could not be read, the label would cost it its flags.
    failRead(1);
    EXPECT_FAILS(CKR_FUNCTION_FAILED, token.Control(VK_CTRL_SET_LABEL, Text("new")));

    // The profile has four files.
    for (size_t n = 1; n <= 4; ++n) {
        failRead(n);
        const PersonalizationData defaults = GetProfile();
        EXPECT_EQ(defaults.UserMaxAttempts, 10) << n;
        EXPECT_EQ(uint32_t{defaults.UserPinType}, VK_PKI_USER_PIN) << n;
        // The profile just reported was the default one without a finger, yet the flag stays. The
        // next query reads the card again and finds 7, so the defaults are not kept.
        EXPECT_TRUE(token.Info().flags & CKF_PROTECTED_AUTHENTICATION_PATH) << n;
        EXPECT_EQ(GetProfile().UserMaxAttempts, 7) << n;
    }
    // None of the failures may have led to a write.
    EXPECT_TRUE(card->Snapshot() == before);
}

// Whichever of its own commands fails while the driver attaches, the token is there, and its first use reads what it
// missed: the profile's secure messaging runs, and objects are guarded by the profile's kind of PIN.
TEST_P(QuarnOnEveryLink, AFailedTransmissionWhileAttachingLosesNeitherTheTokenNorItsProfile)
{
    const Bytes mapSelection = Hex("80A4 0800 08 3F00 3000 3001 867F");
    Start({.userPinType = VK_PKI_USER_PIN_OR_FINGER});
    // Emptied before Restart, so that the recorded list is exactly one undisturbed attach.
    card->ClearCommands();
    Restart();
    const std::vector<sim::Bytes> attach = card->Commands();
    // The search by prefix finds the first command of the driver itself. Whatever comes before it
    // is left out of the loop below.
    const auto ownFirst = std::ranges::find_if(attach, [&](const sim::Bytes& command) {
        return command.size() >= mapSelection.size() &&
               std::equal(mapSelection.begin(), mapSelection.end(), command.begin());
    });
    ASSERT_NE(ownFirst, attach.end());

    // FailAt counts from 1, hence the + 1. Every round breaks one command later, up to the last of
    // the undisturbed attach.
    for (size_t n = ownFirst - attach.begin() + 1; n <= attach.size(); ++n) {
        SCOPED_TRACE(n);
        card->FailAt(n, sim::fault::TransmitFailure());
        Restart();
        EXPECT_TRUE(token.Info().flags & CKF_PROTECTED_AUTHENTICATION_PATH);
        EXPECT_EQ(applet->SecureSession(), GetParam().agreement);
        const Session session = Session::AsUser();
        const auto object = session.Create({{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_PRIVATE, true}});
        EXPECT_EQ(ToBytes(applet->At(std::string(kPrivateDirectory) + "0600").access), Hex("0024 0024 00FF 0024"));
        // Frees the identifier 0600, where the next round expects its object again.
        session.Destroy(object);
    }
}

// Until the caller names another, the next initialisation takes the card's own profile, read late if need be.
TEST_F(QuarnTest, AnInitialisationAfterAFailedAttachTakesTheCardsProfile)
{
    Start({.userPinType = VK_PKI_USER_PIN_OR_FINGER, .userTries = 7});
    // Only the selection of one profile file fails, so the driver attaches without the card's
    // profile. Init must then read it before the files are replaced; the biometric key and the 7
    // attempts show that it did.
    card->FailAt(1, sim::fault::TransmitFailure(), Hex("80A4 0800 06 3F00 3000 EEEC"));
    Restart();
    token.Init(kSoPin, "Again");
    EXPECT_THAT(applet->List("3F00"), testing::Contains(id::kBiometric));
    EXPECT_EQ(GetProfile().UserMaxAttempts, 7);
}

TEST_P(QuarnOnEveryLink, OnlyTheSoErasesTheCard)
{
    Start({.userPinType = VK_PKI_USER_PIN_AND_FINGER});
    Session session = Session::AsUser();
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, token.Control(VK_CTRL_PKI_ERASE_CARD));
    session.Logout();

    session.Login(CKU_SO, kSoPin);
    // Erasing also ends the login, and with no PINs left all three counters read FF. The next Init
    // then accepts an SO PIN the card has never seen.
    token.Control(VK_CTRL_PKI_ERASE_CARD);
    EXPECT_THAT(applet->List("3F00"), ElementsAre(id::kBuiltinPin));
    EXPECT_EQ(session.State(), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(token.Query(VK_CTRL_PKI_GET_PIN_COUNTERS), Hex("FF FF FF"));

    token.Init("any SO PIN", "Again");
    Session::AsSo(0, "any SO PIN").InitPin(kUserPin);
    // Three different numbers show the order of the counters: user PIN, finger, SO PIN.
    applet->Object(id::kBiometric).triesLeft = 6;
    EXPECT_EQ(token.Query(VK_CTRL_PKI_GET_PIN_COUNTERS), Hex("0A 06 03"));
}

TEST_F(QuarnTest, ControlCallsCheckTheirArguments)
{
    Start({.userPinType = VK_PKI_USER_FINGER});
    // hasData false passes a null buffer, and an empty length a null length pointer. If reported
    // is left out, the length must come back unchanged. A null buffer with a length asks for the
    // size, as in the second row, which returns 145.
    const struct
    {
        CK_ULONG code;
        bool hasData;
        std::optional<CK_ULONG> length;
        CK_RV result;
        std::optional<CK_ULONG> reported{};
    } cases[] = {
        {VK_CTRL_PKI_SET_COMPLEXITY, false, 145, CKR_ARGUMENTS_BAD},
        {VK_CTRL_PKI_GET_COMPLEXITY, false, 0, CKR_OK, 145},
        {VK_CTRL_PKI_GET_COMPLEXITY, true, 144, CKR_BUFFER_TOO_SMALL, 145},
        {VK_CTRL_PKI_ERASE_CARD, false, 0, CKR_ARGUMENTS_BAD},
        {VK_CTRL_PKI_GET_PIN_COUNTERS, true, std::nullopt, CKR_ARGUMENTS_BAD},
        {VK_CTRL_PKI_GET_CHALLENGE, true, 7, CKR_BUFFER_TOO_SMALL, 8},
        {VK_CTRL_BIOMETRIC_ENROLL_AUTO, true, std::nullopt, CKR_ARGUMENTS_BAD},
        {VK_CTRL_BIOMETRIC_GET_SUPPORTED, true, 16, CKR_BUFFER_TOO_SMALL, sizeof(VK_BIOMETRIC_SUPPORT)},
        {VK_CTRL_BIOMETRIC_GET_AUTHTYPE, false, 0, CKR_OK, 1},
        {VK_CTRL_BIOMETRIC_GET_ENROLLED_FINGERS_INDEXES, true, std::nullopt, CKR_ARGUMENTS_BAD},
        {VK_CTRL_BIOMETRIC_GET_PUBLIC_DATA, true, 0, CKR_DATA_LEN_RANGE},
        {VK_CTRL_BIOMETRIC_ENROLL_FINGER, true, 36, CKR_DATA_LEN_RANGE},
        {VK_CTRL_BIOMETRIC_DELIST_FINGER, true, 0, CKR_DATA_LEN_RANGE},
        {VK_CTRL_BIOMETRIC_DELIST_FINGER, true, 11, CKR_DATA_LEN_RANGE},
        {0x8013, false, std::nullopt, CKR_FUNCTION_NOT_SUPPORTED},
        {VK_CTRL_FX2_UNBLOCK_PIN, false, std::nullopt, CKR_FUNCTION_NOT_SUPPORTED},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.code);
        Bytes data(256);
        CK_ULONG length = row.length.value_or(0);
        EXPECT_RV(row.result,
                  C_vkCtrl(0, row.code, row.hasData ? data.data() : nullptr, row.length ? &length : nullptr));
        EXPECT_EQ(length, row.reported.value_or(row.length.value_or(0)));
    }

    // One byte more than the eight asked for is an error of the device, not something to cut off.
    AnswerInstead(0x84, sim::Bytes(9));
    EXPECT_FAILS(CKR_DEVICE_ERROR, token.Query(VK_CTRL_PKI_GET_CHALLENGE));
}

TEST_P(QuarnOnEveryLink, TheCardTellsOfItsBiometrics)
{
    Bytes data(32);
    VK_BIOMETRIC_SUPPORT support{};
    const auto ask = [&](CK_ULONG room) {
        // bSupported starts as 7, which is neither answer, so a field that was not written would
        // show.
        support = {.bSupported = 7, .ulDataLen = room, .pData = data.data()};
        token.ControlRecord(VK_CTRL_BIOMETRIC_GET_SUPPORTED, support);
    };
    const auto answer = [&] {
        return std::array<CK_ULONG, 3>{support.bSupported, support.ulUserPinType, support.ulDataLen};
    };

    Start();
    ask(32);
    EXPECT_THAT(answer(), ElementsAre(0, 1, 0));
    EXPECT_EQ(token.Query(VK_CTRL_BIOMETRIC_GET_AUTHTYPE), Hex("20"));
    EXPECT_FAILS(CKR_DEVICE_ERROR, token.Query(VK_CTRL_BIOMETRIC_GET_ENROLLED_FINGERS_INDEXES));

    Start({.userPinType = VK_PKI_USER_PIN_AND_FINGER}, {.biometric = true});
    EXPECT_EQ(token.Query(VK_CTRL_BIOMETRIC_GET_AUTHTYPE), Hex("25"));
    // The matcher's name has 17 characters. A room of 16 fails but still reports the 17, and with
    // enough room the 15 bytes behind the name stay zero.
    EXPECT_FAILS(CKR_BUFFER_TOO_SMALL, ask(16));
    EXPECT_THAT(answer(), ElementsAre(1, 5, 17));
    ask(17);
    EXPECT_EQ(data, Concat({Text("Simulated matcher"), Bytes(15)}));

    // A malformed answer about the matcher is an error, but a card without that data is still
    // supported, with the length 0.
    applet->cardData[0x00B1] = sim::FromHex("B2 01 00");
    EXPECT_FAILS(CKR_DEVICE_ERROR, ask(32));
    applet->cardData.erase(0x00B1);
    ask(32);
    EXPECT_THAT(answer(), ElementsAre(1, 5, 0));
}

TEST_P(QuarnOnEveryLink, FingersAreEnrolledListedAndDelisted)
{
    Start({.userPinType = VK_PKI_USER_FINGER}, {.biometric = true});
    // 118 and 765 are repeated as lengths in enroll and must be changed together with it.
    const Bytes reference = Counting(118, 1);
    const Bytes publicData = Counting(765, 2);
    const auto enroll = [&](CK_BYTE index) {
        token.ControlRecord(VK_CTRL_BIOMETRIC_ENROLL_FINGER,
                            VK_BIOMETRIC_ENROLLMENT{index, Ptr(reference), 118, Ptr(publicData), 765, Ptr("name"), 4});
    };
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, enroll(2));

    const Session session = Session::AsSo();
    for (const CK_BYTE index : {2, 5, 9})
        enroll(index);
    // The record names no public data, so it is refused even for the SO.
    EXPECT_FAILS(CKR_ARGUMENTS_BAD,
                 token.ControlRecord(VK_CTRL_BIOMETRIC_ENROLL_FINGER, VK_BIOMETRIC_ENROLLMENT{3, nullptr, 118}));
    token.Control(VK_CTRL_BIOMETRIC_DELIST_FINGER, Hex("02"));
    EXPECT_EQ(token.Query(VK_CTRL_BIOMETRIC_GET_ENROLLED_FINGERS_INDEXES), Hex("05 09"));
    EXPECT_EQ(ToBytes(applet->Object(id::kBiometric).fingers.at(5).reference), reference);

    Bytes buffer(769, 5);
    // The first call is too small on purpose and brings back the size needed, which the second one
    // uses. 769 is the head 81 82 02FD, four bytes, and the 765 bytes of data.
    CK_ULONG length = 1;
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, C_vkCtrl(0, VK_CTRL_BIOMETRIC_GET_PUBLIC_DATA, buffer.data(), &length));
    ASSERT_EQ(length, 769U);
    EXPECT_RV(CKR_OK, C_vkCtrl(0, VK_CTRL_BIOMETRIC_GET_PUBLIC_DATA, buffer.data(), &length));
    EXPECT_EQ(buffer, Concat({Hex("81 82 02FD"), publicData}));
}

TEST_P(QuarnOnEveryLink, AutomaticEnrolmentLendsNobodyTheSosRights)
{
    constexpr uint8_t kChangeReferenceData = 0x24;
    Start({.userPinType = VK_PKI_USER_FINGER, .userTries = 5});
    const auto enroll = [&] { token.Control(VK_CTRL_BIOMETRIC_ENROLL_AUTO); };
    {
        // Holds only within this block, so the later enrolments use the default SO PIN again. The
        // 5 tries left show that the failed login did not touch the finger's counter.
        const ScopedVariable wrong("VKPKCS11_QUARN_DEFAULT_SO_PIN", "3030303030303030");
        EXPECT_FAILS(CKR_PIN_INCORRECT, enroll());
        EXPECT_EQ(Tries(id::kBiometric), 5);
    }

    // The login as SO works this time and the next step fails. The rights must be given back on
    // this path too.
    AnswerInstead(kChangeReferenceData, sim::sw::kInternalError);
    EXPECT_FAILS(CKR_DEVICE_ERROR, enroll());
    EXPECT_FALSE(applet->IsVerified(id::kSo));

    const ScopedVariable matcher("VKPKCS11_QUARN_MATCHER_REFERENCE_DATA", ToHex(Counting(118)));
    enroll();
    EXPECT_FALSE(applet->IsVerified(id::kSo));
    // The profile gave the finger 5 tries; enrolment sets it up anew with 10.
    EXPECT_EQ(Tries(id::kBiometric), 10);
    const auto& finger = applet->Object(id::kBiometric).fingers.at(7);
    EXPECT_EQ(ToBytes(finger.reference), Counting(118));
    EXPECT_EQ(ToBytes(finger.matcher), Concat({Text("Precise BioMatch 3.0"), Hex("00")}));

    // A caller who was already logged in as SO keeps those rights, since enrolment gives back only
    // a login of its own.
    const Session session = Session::AsSo();
    enroll();
    EXPECT_TRUE(applet->IsVerified(id::kSo));
}

} // namespace
} // namespace vk::test
