// A token whose profile asks for secure messaging, under both kinds of key agreement and both protocols.
#include "Support/ModuleTest.h"
#include "sim/Quarn/QuarnApplet.h"

#include <algorithm>
#include <array>
#include <list>
#include <utility>

namespace vk::test {
namespace {

using sim::quarn::Agreement;

const Template kSecret{{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_VALUE, Counting(1500)}};
const Template kReadableKey{{CKA_TOKEN, true}, {CKA_VALUE_LEN, 32}, {CKA_SENSITIVE, false}, {CKA_EXTRACTABLE, true}};

// Faults that cost a command its answer, each in the card's way and in the link's.
const struct
{
    const char* name;
    sim::Hook hook;
} kFaults[] = {
    {"6F00", sim::fault::Status(0x6F00)},
    {"6988", sim::fault::Status(0x6988)},
    {"no answer", sim::fault::TransmitFailure()},
};

constexpr std::string_view kAppletSelection = "00A404000AF71BA4923E515541524E";

size_t IndexOf(const std::vector<sim::Bytes>& commands, std::string_view prefix, size_t from = 0)
{
    const sim::Bytes bytes = sim::FromHex(prefix);
    for (size_t i = from; i < commands.size(); ++i) {
        if (sim::StartsWith(commands[i], bytes))
            return i;
    }
    return commands.size();
}

class QuarnProtectedToken : public ModuleTest, public testing::WithParamInterface<std::tuple<Agreement, sim::Protocol>>
{
public:
    QuarnProtectedToken()
    {
        for (const sim::Setting& setting : sim::quarn::Settings())
            m_Settings.emplace_back(setting.name, setting.value);
        Initialize();
        card.ClearCommands();
    }

    bool CardSaw(ByteView bytes) const
    {
        return std::ranges::any_of(card.Commands(), [&](const sim::Bytes& command) {
            return std::search(command.begin(), command.end(), bytes.begin(), bytes.end()) != command.end();
        });
    }

    // Logs the logged-out session in, stores a private object and generates a key on the card. None of their secrets
    // may have crossed in the clear since the commands were last cleared.
    void ExpectProtectedFollowUp(const Session& session)
    {
        session.Login();
        session.Destroy(session.Create(kSecret));
        const CK_OBJECT_HANDLE key = session.GenerateKey(CKM_AES_KEY_GEN, kReadableKey);
        const Bytes value = session.Get(key, CKA_VALUE);
        session.Destroy(key);

        EXPECT_EQ(applet.SecureSession(), agreement);
        EXPECT_FALSE(CardSaw(Text(kUserPin)));
        EXPECT_FALSE(CardSaw(Counting(8, 100)));
        // The file goes out in pieces, which one half of the value lies within.
        EXPECT_FALSE(CardSaw(ByteView(value).first(16)) || CardSaw(ByteView(value).last(16)));
    }

    const Agreement agreement = std::get<Agreement>(GetParam());
    sim::Card& card = Insert(
        sim::quarn::MakeReadyCard({.secureMessaging = agreement}, {.protocol = std::get<sim::Protocol>(GetParam())}));
    sim::QuarnApplet& applet = card.Get<sim::QuarnApplet>();

private:
    std::list<ScopedVariable> m_Settings;
};

TEST_P(QuarnProtectedToken, NothingTravelsInTheClear)
{
    Session::AsUser().Create(kSecret);
    Restart();
    const Session session = Session::AsUser();
    EXPECT_EQ(session.Get(session.FindOne({}), CKA_VALUE), Counting(1500));
    EXPECT_EQ(session.Random(300).size(), 300u);

    EXPECT_EQ(applet.SecureSession(), agreement);
    EXPECT_FALSE(CardSaw(Text(kUserPin)));
    EXPECT_FALSE(CardSaw(Counting(8, 100)));
}

TEST_P(QuarnProtectedToken, AWrongPinIsRefusedHoweverTheCardSaysSo)
{
    const Session session;
    for (const bool bare : {false, true}) {
        applet.bareRefusals = bare;
        EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_USER, "00000000"));
    }
    EXPECT_EQ(applet.Object(sim::quarn::id::kUserPin).triesLeft, 8);
    session.Login();
}

TEST_P(QuarnProtectedToken, TheSessionComesBackAfterEveryInterruption)
{
    const Session session = Session::AsUser();
    const auto object = session.Create(kSecret);
    const std::function<void()> interruptions[] = {
        [&] { applet.DropSecureSession(); },
        [&] { card.Reset(); },
        [&] { Token().Query<IsdData>(VK_CTRL_GET_ISD_DATA); },
    };
    for (const auto& interrupt : interruptions) {
        interrupt();
        EXPECT_EQ(session.FindOne({}), object);
        EXPECT_EQ(applet.SecureSession(), agreement) << &interrupt - interruptions;
    }
    EXPECT_FALSE(CardSaw(Text(kUserPin)));
}

// A session that the card ran once in this attach is agreed on again before anything that it protects, whichever
// command of its restart after a selection goes unanswered. At most the call that meets the fault fails.
TEST_P(QuarnProtectedToken, AFailedRestartCostsAtMostTheCallItHits)
{
    const Session session = Session::AsUser();
    const auto readIsdData = [&] { return RvOf([&] { Token().Query<IsdData>(VK_CTRL_GET_ISD_DATA); }); };
    const std::function<void()> interruptions[] = {
        [&] {
            card.Reset();
            RvOf([&] { session.Find(); });
        },
        [&] { readIsdData(); },
    };
    // What may come between the call that met the fault and the next: nothing, a reset that leaves no applet selected
    // for the next agreement, or another applet that would refuse it.
    const std::function<void()> meanwhile[] = {
        [] {},
        [&] { card.Reset(); },
        [&] { EXPECT_EQ(readIsdData(), CKR_OK); },
    };
    for (const auto& interrupt : interruptions) {
        card.ClearCommands();
        interrupt();
        const std::vector<sim::Bytes> commands = card.Commands();
        const size_t selection = IndexOf(commands, kAppletSelection);
        // The card's key, its answer to the host's, and on T=0 the fetching of each answer.
        const auto restarts = [](const sim::Bytes& command) {
            return std::ranges::any_of(std::array{"8048", "8086", "00C0"}, [&](const char* prefix) {
                return sim::StartsWith(command, sim::FromHex(prefix));
            });
        };
        size_t restart = selection + 1;
        while (restart < commands.size() && restarts(commands[restart]))
            ++restart;
        ASSERT_GE(restart - selection, 3U) << &interrupt - interruptions;

        for (const auto& fault : kFaults) {
            for (size_t n = selection + 2; n <= restart; ++n) {
                for (const auto& between : meanwhile) {
                    SCOPED_TRACE(testing::Message() << &interrupt - interruptions << ' ' << fault.name << ' ' << n
                                                    << ' ' << &between - meanwhile);
                    card.ClearCommands();
                    card.FailAt(n, fault.hook);
                    interrupt();
                    ASSERT_GE(card.Commands().size(), n);
                    EXPECT_TRUE(sim::StartsWith(card.Commands()[n - 1], sim::ByteView(commands[n - 1]).first(2)));
                    between();
                    session.Logout();
                    EXPECT_NO_THROW(ExpectProtectedFollowUp(session));
                }
            }
        }
    }
}

// A PIN change opens a session of its own only where the card is to run none. Over one that waits to be resumed, its
// own would end that one as it closes, and all that follows would cross in the clear.
TEST_P(QuarnProtectedToken, APinChangeAfterAFailedRestartLeavesTheSessionToBeResumed)
{
    const auto readIsdData = [&] { return RvOf([&] { Token().Query<IsdData>(VK_CTRL_GET_ISD_DATA); }); };
    const Session session;
    card.ClearCommands();
    ASSERT_EQ(readIsdData(), CKR_OK);
    // The card's key is asked for right after the selection of the applet.
    const size_t restart = IndexOf(card.Commands(), kAppletSelection) + 1;
    ASSERT_LT(restart, card.Commands().size());

    for (const auto& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        card.ClearCommands();
        card.FailAt(restart + 1, fault.hook);
        readIsdData();
        ASSERT_GT(card.Commands().size(), restart);
        EXPECT_TRUE(sim::StartsWith(card.Commands()[restart], sim::FromHex("8048")));
        EXPECT_EQ(RvOf([&] { session.SetPin(kUserPin, kUserPin); }), CKR_OK);
        EXPECT_NO_THROW(ExpectProtectedFollowUp(session));
        session.Logout();
    }
}

// A refusal of a profile file tells nothing of the profile, so the defaults, which run no secure messaging, do not
// take its place: the profile is read again before the next call.
TEST_P(QuarnProtectedToken, AProfileFileThatTheCardRefusesIsReadAgain)
{
    card.ClearCommands();
    Restart();
    const std::vector<sim::Bytes> attach = card.Commands();
    const size_t first = IndexOf(attach, "80A4 0800 06 3F00 3000 EEEC");
    const size_t end = IndexOf(attach, "80A4 0800 06 3F00 3000 C000", first);
    ASSERT_LT(end, attach.size());
    ASSERT_GE(end - first, 8U);

    for (const auto& fault : kFaults) {
        for (size_t n = first; n < end; ++n) {
            SCOPED_TRACE(testing::Message() << fault.name << ' ' << sim::ToHex(attach[n]));
            card.FailAt(n + 1, fault.hook);
            card.ClearCommands();
            Restart();
            ASSERT_GT(card.Commands().size(), n);
            EXPECT_EQ(card.Commands()[n], attach[n]);
            EXPECT_NO_THROW(ExpectProtectedFollowUp(Session()));
        }
    }
}

TEST_P(QuarnProtectedToken, AChangedAnswerFailsTheCallAndLeavesTheNextProtected)
{
    bool done = false;
    const auto flipOneBit = [&](ByteView command, const sim::Execute& execute) {
        sim::Bytes answer = execute(command);
        if (answer.size() > 16 && !std::exchange(done, true))
            answer[5] ^= 1;
        return answer;
    };
    const Session session = Session::AsUser();
    card.SetHook(flipOneBit);
    EXPECT_FAILS(CKR_FUNCTION_FAILED, session.Random(16));
    card.ClearFaults();

    session.Create(kSecret);
    EXPECT_EQ(applet.SecureSession(), agreement);
    EXPECT_FALSE(CardSaw(Counting(8, 100)));
}

TEST_P(QuarnProtectedToken, ACardThatRefusesTheAgreementIsUsedWithoutIt)
{
    applet.refusedAgreements = {agreement};
    Restart();
    Session::AsUser().Create(kSecret);
    EXPECT_EQ(applet.SecureSession(), Agreement::None);
}

INSTANTIATE_TEST_SUITE_P(, QuarnProtectedToken,
                         testing::Combine(testing::Values(Agreement::DiffieHellman, Agreement::EllipticCurve),
                                          testing::Values(sim::Protocol::T0, sim::Protocol::T1)));

} // namespace
} // namespace vk::test
