// A token whose profile asks for secure messaging, under both kinds of key agreement and both protocols.
#include "Support/ModuleTest.h"
#include "sim/Quarn/QuarnApplet.h"

#include <algorithm>
#include <list>
#include <utility>

namespace vk::test {
namespace {

using sim::quarn::Agreement;

const Template kSecret{{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_VALUE, Counting(1500)}};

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
