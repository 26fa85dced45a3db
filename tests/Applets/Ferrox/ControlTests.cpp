/*
 * Exercises the vendor controls of C_vkCtrl and PIN entry on a reader's keypad against a simulated
 * Ferrox card. The first two tests sign cheques and provoke refusals on the ordinary fixture. The
 * rest use a card that takes PINs from the keypad alone: a test first queues the key presses, then
 * makes the call that consumes them. Results are judged by return values, by the state of the
 * simulated applet and by what the card and the reader received.
 */
#include "FerroxTest.h"

namespace vk::test {
namespace {

TEST_P(FerroxOnEither, ChequeIsSignedAndCounted)
{
    const KeyHandles keys = NewPair();
    // The counter rises before it is signed, so 0x0101 gives 0x0102. Its two low bytes then
    // differ, which would expose a wrong byte order.
    applet.signatureCounter = 0x0101;
    SignCheque cheque{};
    cheque.hKey = keys.privateKey;
    token.ControlRecord(VK_CTRL_FX1_SIGN_CHEQUE, cheque);
    EXPECT_EQ(ToHex(cheque.Counter1), "0000000000000102");
    EXPECT_EQ(ToHex(cheque.AppletSN), sim::fx1::kSerialNumber);
    EXPECT_EQ(ToHex(token.Query<ChequeCounters>(VK_CTRL_FX1_GET_COUNTERS).Counter2), "0000000000000102");

    // The halves are in the card's order.
    const ByteView signature = cheque.Signature;
    // The signed message is the new counter followed by the applet's serial number. Verify wants
    // the two 32-byte halves the other way round.
    session.Verify(CKM_GOSTR3410_WITH_GOSTR3411, keys.publicKey, Concat({cheque.Counter1, cheque.AppletSN}),
                   Concat({signature.last(32), signature.first(32)}));
}

TEST_F(Ferrox, BadControlCallsAreRefused)
{
    const KeyHandles keys = NewPair();
    const auto signCheque = [&](CK_OBJECT_HANDLE key) {
        token.ControlRecord(VK_CTRL_FX1_SIGN_CHEQUE, SignCheque{key, {}, {}, {}});
    };
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, signCheque(CK_INVALID_HANDLE));
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT, signCheque(keys.publicKey));
    // A wrong length from the caller is CKR_DATA_LEN_RANGE, whereas the short answers from the
    // card further down are CKR_GENERAL_ERROR.
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, token.Control(VK_CTRL_FX1_SIGN_CHEQUE, Bytes(83)));
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, token.Control(VK_CTRL_FX1_GET_COUNTERS, Bytes(7)));
    EXPECT_FAILS(CKR_FUNCTION_NOT_SUPPORTED, token.Control(0x202));

    card.FailAt(1, Answers(Bytes(79)), Hex("80 14 10 10"));
    EXPECT_FAILS(CKR_GENERAL_ERROR, signCheque(keys.privateKey));
    card.FailAt(1, Answers(Bytes(7)), Hex("80 15 10 10"));
    EXPECT_FAILS(CKR_GENERAL_ERROR, token.Query<ChequeCounters>(VK_CTRL_FX1_GET_COUNTERS));
    card.FailAt(1, sim::fault::Status(0x6A82), Hex("80 15 10 10"));
    EXPECT_FAILS(CKR_FUNCTION_FAILED, token.Query<ChequeCounters>(VK_CTRL_FX1_GET_COUNTERS));
}

// The card takes its PINs from the reader's keypad only. Nobody is logged in.
class FerroxOnPinpad : public testing::WithParamInterface<sim::Protocol>, public ModuleTest
{
protected:
    // Passed where the API demands a PIN. The real digits come from the keypad, but these six
    // characters still travel in the verify command.
    static constexpr std::string_view kPlaceholder = "------";

    // Runs while the members are being initialised: the reader has to be plugged in before a card
    // can go into it.
    sim::Card& InsertBehindPinpad()
    {
        sim::service::Plug(kReader, pinpad);
        return Insert(sim::fx1::MakeReadyCard({.protocol = GetParam(), .pinpadOnly = true}));
    }

    void LoginOnPinpad(CK_USER_TYPE userType, std::string_view pin)
    {
        // Queued before the login, which reads the keys while it runs.
        pinpad->Type(pin);
        session.Login(userType, kPlaceholder);
    }

    // For a new PIN, which the reader asks for a second time as confirmation.
    void TypeTwice(std::string_view pin)
    {
        pinpad->Type(pin);
        pinpad->Type(pin);
    }

    // Goes straight to the card, so the module does not learn that its applet is no longer
    // selected.
    void SelectAnotherApplet() { card.Transmit(Hex("00 A4 04 00 0A" + std::string(sim::fx1::kCompanionAid))); }

    // The order of these members matters: the card's initialiser uses the reader, and the module
    // is initialised last, with the card already in place.
    const std::shared_ptr<sim::PinpadReader> pinpad = std::make_shared<sim::PinpadReader>();
    sim::Card& card = InsertBehindPinpad();
    sim::FerroxApplet& applet = card.Get<sim::FerroxApplet>();
    const Token token;
    const Session session = (Initialize(), Session());
};

INSTANTIATE_TEST_SUITE_P(Protocols, FerroxOnPinpad, testing::Values(sim::Protocol::T0, sim::Protocol::T1),
                         [](const auto& row) { return row.param == sim::Protocol::T0 ? "T0" : "T1"; });

TEST_P(FerroxOnPinpad, PinsAreTypedOnTheReader)
{
    EXPECT_TRUE(token.Info().flags & CKF_PROTECTED_AUTHENTICATION_PATH);
    pinpad->PressCancel();
    // Cancelling on the keypad has its own return value and is not mistaken for a wrong PIN.
    EXPECT_FAILS(CKR_FUNCTION_CANCELED, session.Login(CKU_USER, kPlaceholder));
    EXPECT_FAILS(CKR_PIN_INCORRECT, LoginOnPinpad(CKU_USER, "000000"));

    LoginOnPinpad(CKU_SO, kSoPin);
    TypeTwice("111111");
    session.InitPin(kPlaceholder);
    session.Logout();

    LoginOnPinpad(CKU_USER, "111111");
    // The card forgets the login while the module still counts on it. Create has to verify again,
    // for which the PIN is typed once more.
    applet.LoseLogin();
    pinpad->Type("111111");
    session.Create(Data(Counting(8)));
}

TEST_P(FerroxOnPinpad, CallersPinIsNotCachedAfterAChangeOnTheReader)
{
    LoginOnPinpad(CKU_USER, kUserPin);
    pinpad->PressCancel();
    EXPECT_FAILS(CKR_FUNCTION_CANCELED, session.SetPin(kPlaceholder, "ignored"));
    // A change takes three entries: the old PIN once and the new one twice.
    pinpad->Type(kUserPin);
    TypeTwice("222222");
    session.SetPin(kPlaceholder, "ignored");
    EXPECT_EQ(applet.userPin.value, sim::FromText("222222"));

    applet.LoseLogin();
    card.ClearCommands();
    pinpad->Type("222222");
    session.Create(Data(Counting(8)));
    // Logging in again sends the placeholder, where 08 = 8 data bytes are 01, the length 06 and
    // six characters. Had the module remembered "ignored" as the new PIN, this count would be 0.
    EXPECT_EQ(card.CountCommands(Concat({kVerifyPin, Hex("08 01 06"), Text(kPlaceholder)})), 1u);
}

TEST_P(FerroxOnPinpad, PinControlsSelectTheAppletFirst)
{
    LoginOnPinpad(CKU_SO, kSoPin);
    // The first field travels in two bytes, low byte first: 0x0409 below is sent as 09 04, while
    // 0x10000 does not fit and is refused.
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, token.ControlRecord(VK_CTRL_PINPAD_INIT_PIN, VascoInitPinParams{0x10000, CK_TRUE}));

    SelectAnotherApplet();
    TypeTwice("333333");
    token.ControlRecord(VK_CTRL_PINPAD_INIT_PIN, VascoInitPinParams{0x0409, CK_TRUE});
    EXPECT_THAT(ToHex(pinpad->Commands().back()), testing::HasSubstr("0F060102020904"));
    pinpad->Type("444444");
    token.ControlRecord(VK_CTRL_PINPAD_INIT_PIN, VascoInitPinParams{0x0419, 2}); // not CK_TRUE: no confirmation

    SelectAnotherApplet();
    pinpad->Type("444444");
    token.Control(VK_CTRL_PIN_VERIFY);
    EXPECT_EQ(applet.LoggedIn(), sim::fx1::Role::User);
    // The PIN set first, which the second initialisation has replaced with 444444.
    pinpad->Type("333333");
    EXPECT_FAILS(CKR_PIN_INCORRECT, token.Control(VK_CTRL_PIN_VERIFY));
}

TEST_P(FerroxOnPinpad, ReaderServesItsOwnControls)
{
    EXPECT_EQ(+token.Query<VascoReaderProperties>(VK_CTRL_GET_PROPERTIES).ulField2, 0x0210u);
    token.Control(VK_CTRL_PERSONALIZE);
    EXPECT_TRUE(pinpad->IsPersonalized());
    EXPECT_EQ(token.Query(VK_CTRL_ENROLL), ToBytes(pinpad->enrolment));
    EXPECT_EQ(token.Query(VK_CTRL_YOLM_GET_APPLET_SN), ToBytes(pinpad->appletSerial));

    VascoDisplayText text{1, "Pay 10", 6};
    // Six characters of text and five further bytes of the record.
    CK_ULONG length = 6 + 5;
    EXPECT_RV(CKR_FUNCTION_FAILED, C_vkCtrl(0, VK_CTRL_YOLM_DISPLAY, &text, &length)) << "outside a display session";
    token.Control(VK_CTRL_YOLM_START);
    EXPECT_RV(CKR_OK, C_vkCtrl(0, VK_CTRL_YOLM_DISPLAY, &text, &length));
    EXPECT_EQ(pinpad->Screens().back().text, "Pay 10");
    EXPECT_EQ(ToBytes(token.Query<std::array<uint8_t, 64>>(VK_CTRL_YOLM_STOP)), ToBytes(pinpad->sessionResult));

    // Stopping needs a running session, so one is opened to let VK_CTRL_YOLM_STOP get as far as
    // the buffer check.
    token.Control(VK_CTRL_YOLM_START);
    for (const CK_ULONG code :
         {VK_CTRL_GET_PROPERTIES, VK_CTRL_YOLM_STOP, VK_CTRL_ENROLL, VK_CTRL_YOLM_GET_APPLET_SN}) {
        // The buffer really has 64 bytes although 7 are declared, so a stray write would show in
        // the comparison below instead of damaging memory.
        Bytes buffer(64);
        // Set anew for each control, because the call may change it.
        length = 7;
        EXPECT_RV(CKR_BUFFER_TOO_SMALL, C_vkCtrl(0, code, buffer.data(), &length)) << code;
        EXPECT_EQ(buffer, Bytes(64));
    }
}

} // namespace
} // namespace vk::test
