/*
 * Puts a simulated card into the reader and starts the module on it, so that a test can drive the
 * token and then look into the card. Both ways of starting end in Use, which hooks Watch into the
 * applet. Watch checks that sensitive commands came protected, then hands out the answer that
 * AnswerInstead has armed, at most once.
 */
#include "Applets/Quarn/QuarnTest.h"

#include <algorithm>

namespace vk::test {

using sim::quarn::Agreement;

void QuarnTest::Start(sim::quarn::Profile profile, sim::quarn::Model model)
{
    // A profile that names an agreement keeps it; only None gives way to the fixture's.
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
    // An answer armed for the earlier card must not reach this one's start-up.
    m_Substitute = nullptr;
    Insert(card);
    Initialize();
    Settle();
}

std::optional<sim::Answer> QuarnTest::Watch(const sim::Command& command, bool wasProtected)
{
    // A finger's ticket, a new PIN or finger, a key operation, unblocking, key generation and writing.
    constexpr uint8_t kNeverPlain[] = {0x22, 0x24, 0x2A, 0x2C, 0x47, 0xD6};
    if (m_Agreement != Agreement::None && std::ranges::count(kNeverPlain, command.ins) != 0) {
        EXPECT_TRUE(wasProtected) << sim::ToHex(command.raw);
    }
    std::optional<sim::Answer> answer = m_Substitute ? m_Substitute(command) : std::nullopt;
    if (answer)
        m_Substitute = nullptr;
    return answer;
}

void QuarnTest::AnswerInstead(std::optional<uint8_t> instruction, sim::Answer answer, size_t n)
{
    // Commands with another instruction leave n alone, since the first comparison already ends the
    // condition: with 0x2A and n = 2, the sequence 2A, 22, 2A is answered at its third command.
    m_Substitute = [instruction, answer, n](const sim::Command& command) mutable -> std::optional<sim::Answer> {
        if (command.ins != instruction.value_or(command.ins) || --n != 0)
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

INSTANTIATE_TEST_SUITE_P(, QuarnOnEveryLink, testing::ValuesIn(kQuarnLinks), testing::PrintToStringParamName());

} // namespace vk::test
