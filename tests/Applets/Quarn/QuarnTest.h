// The fixtures for tests that go through the function list to a simulated Quarn card in slot 0.
#pragma once

#include "Support/LogCapture.h"
#include "Support/ModuleTest.h"
#include "sim/Quarn/QuarnApplet.h"

#include <utility>

namespace vk::test {

constexpr std::string_view kPublicDirectory = "3F00 3000 3001";
constexpr std::string_view kPrivateDirectory = "3F00 3000 3002";

class QuarnTest : public ModuleTest
{
public:
    // These insert a card, in place of any earlier one, and start the module anew.
    void Start(sim::quarn::Profile profile = {}, sim::quarn::Model model = {});
    void StartBlank(sim::quarn::Model model = {});

    // The card forgets who is verified, as after another process's reset.
    void ResetCard() const { sim::service::ResetCard(kReader); }
    uint8_t Tries(uint16_t objectId) const { return applet->Object(objectId).triesLeft; }
    Bytes File(std::string_view path) const { return ToBytes(applet->At(path).data); }

    // Answers the n-th command from now with this instruction, inside secure messaging too. A null one counts all.
    void AnswerInstead(std::optional<uint8_t> instruction, sim::Answer answer, size_t n = 1);
    // False when that answer has been given already.
    bool CancelAnswer() { return std::exchange(m_Substitute, nullptr) != nullptr; }

    // Initialises the token with the card's profile as `change` leaves it, and with this fixture's secure messaging.
    void Personalise(const std::function<void(PersonalizationData&)>& change = {}, std::string_view soPin = kSoPin);

    const Token token;
    std::shared_ptr<sim::Card> card;
    sim::QuarnApplet* applet = nullptr;

protected:
    sim::quarn::Agreement m_Agreement = sim::quarn::Agreement::None;
    sim::Protocol m_Protocol = sim::Protocol::T1;

private:
    void Use(std::shared_ptr<sim::Card> newCard);
    std::optional<sim::Answer> Watch(const sim::Command& command, bool wasProtected);

    std::function<std::optional<sim::Answer>(const sim::Command&)> m_Substitute;
};

struct QuarnLink
{
    const char* name;
    sim::quarn::Agreement agreement;
    sim::Protocol protocol;
};

inline constexpr QuarnLink kQuarnLinks[] = {
    {"Plain", sim::quarn::Agreement::None, sim::Protocol::T1},
    {"PlainT0", sim::quarn::Agreement::None, sim::Protocol::T0},
    {"DiffieHellman", sim::quarn::Agreement::DiffieHellman, sim::Protocol::T1},
    {"EllipticCurve", sim::quarn::Agreement::EllipticCurve, sim::Protocol::T1},
    {"EllipticCurveT0", sim::quarn::Agreement::EllipticCurve, sim::Protocol::T0},
};

void PrintTo(const QuarnLink& link, std::ostream* out);

// Runs a test without secure messaging and under both kinds, where no write or key operation may travel plain.
class QuarnOnEveryLink : public QuarnTest, public testing::WithParamInterface<QuarnLink>
{
public:
    QuarnOnEveryLink()
    {
        m_Agreement = GetParam().agreement;
        m_Protocol = GetParam().protocol;
    }
};

} // namespace vk::test
