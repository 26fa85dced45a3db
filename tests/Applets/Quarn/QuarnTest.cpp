#include "Applets/Quarn/QuarnTest.h"

namespace vk::test {

using sim::quarn::Agreement;

void QuarnTest::Start(sim::quarn::Profile profile, sim::quarn::Model model)
{
    if (profile.secureMessaging == Agreement::None)
        profile.secureMessaging = m_Agreement;
    model.protocol = m_Protocol;
    Use(sim::quarn::MakeReadyCard(profile, model));
}

void QuarnTest::StartBlank(sim::quarn::Model model)
{
    model.protocol = m_Protocol;
    Use(sim::quarn::MakeFactoryCard(model));
}

void QuarnTest::Use(std::shared_ptr<sim::Card> newCard)
{
    if (card)
        Finalize();
    sim::ApplySettings("quarn");
    card = std::move(newCard);
    applet = &card->Get<sim::QuarnApplet>();
    applet->intercept = std::bind_front(&QuarnTest::Watch, this);
    m_Substitute = nullptr;
    Insert(card);
    Initialize();
    Settle();
}

std::optional<sim::Answer> QuarnTest::Watch(const sim::Command& command, bool wasProtected)
{
    constexpr uint8_t kSecurityOperation = 0x2A;
    constexpr uint8_t kUpdateBinary = 0xD6;
    if (m_Agreement != Agreement::None && (command.ins == kSecurityOperation || command.ins == kUpdateBinary)) {
        EXPECT_TRUE(wasProtected) << sim::ToHex(command.raw);
    }
    return m_Substitute ? m_Substitute(command) : std::nullopt;
}

void QuarnTest::AnswerInstead(std::optional<uint8_t> instruction, sim::Answer answer, size_t n)
{
    m_Substitute = [instruction, answer, n](const sim::Command& command) mutable -> std::optional<sim::Answer> {
        if (n == 0 || command.ins != instruction.value_or(command.ins) || --n != 0)
            return std::nullopt;
        return answer;
    };
}

void QuarnTest::Personalise(const std::function<void(PersonalizationData&)>& change, std::string_view soPin)
{
    auto profile = token.Query<PersonalizationData>(VK_CTRL_PKI_GET_COMPLEXITY);
    profile.SecureMessagingMode = static_cast<uint32_t>(m_Agreement);
    if (change)
        change(profile);
    token.ControlRecord(VK_CTRL_PKI_SET_COMPLEXITY, profile);
    token.Init(soPin, "Quarn");
}

void PrintTo(const QuarnLink& link, std::ostream* out)
{
    *out << link.name;
}

INSTANTIATE_TEST_SUITE_P(, QuarnOnEveryLink,
                         testing::Values(QuarnLink{"Plain", Agreement::None, sim::Protocol::T1},
                                         QuarnLink{"PlainT0", Agreement::None, sim::Protocol::T0},
                                         QuarnLink{"DiffieHellman", Agreement::DiffieHellman, sim::Protocol::T1},
                                         QuarnLink{"EllipticCurve", Agreement::EllipticCurve, sim::Protocol::T1},
                                         QuarnLink{"EllipticCurveT0", Agreement::EllipticCurve, sim::Protocol::T0}),
                         testing::PrintToStringParamName());

} // namespace vk::test
