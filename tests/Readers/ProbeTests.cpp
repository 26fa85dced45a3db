/*
 * Checks what ReadTokenProperties finds out about a card: its applets, its ATR, and the text, date
 * and card ID of its card manager. Each test builds a simulated card, and the fixture's Read
 * connects to it with a new sender before probing, so nothing carries over from the previous card.
 * Missing or damaged values must come back empty or zero and not as errors.
 */
#include "Readers/ConnectedCard.h"
#include "SC/TokenProperties.h"
#include "sim/CardManager.h"
#include "sim/Kinds.h"

namespace vk::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kPlatformAid = "A0000003120202";

class Probe : public ConnectedCard
{
public:
    TokenProperties Read(std::shared_ptr<sim::Card> probed)
    {
        Connect(std::move(probed));
        return ReadTokenProperties(*sender);
    }
};

TEST_F(Probe, ReportsEachAppletByItsOwnCode)
{
    const std::pair<const char*, CK_ULONG> applets[] = {
        {"F26E31C85D0101010602", 1}, {"F26E31C85D000101", 2}, {"F71BA4923E515541524E0001", 3},
        {"F26E31C85D000301", 4},     {"F26E31C85D000801", 5}, {kPlatformAid, 6},
    };
    // Gathers every applet of the table while the loop probes them one at a time, and is itself
    // read only after the loop.
    const auto all = std::make_shared<sim::Card>(sim::Protocol::T0, sim::FromHex("3BE200FFC11031FE55C8029C"));
    for (const auto& [aid, type] : applets) {
        const auto single = std::make_shared<sim::Card>();
        single->Add<sim::ScriptedApplet>(sim::FromHex(aid));
        all->Add<sim::ScriptedApplet>(sim::FromHex(aid));
        EXPECT_THAT(Read(single).appletTypes, ElementsAre(type));
    }

    const TokenProperties properties = Read(all);
    // The order is that of the probe and not that in which the applets were added. No applet in
    // the table gives 7; it comes from this card's ATR.
    EXPECT_THAT(properties.appletTypes, ElementsAre(1, 2, 5, 3, 4, 6, 7));
    EXPECT_EQ(properties.atr, Hex("3BE200FFC11031FE55C8029C"));
    EXPECT_THAT(properties.cardId, IsEmpty());
    // There is no card manager on this card, so not even one GET DATA command (00 CA) may be sent.
    EXPECT_EQ(all->CountCommands("00 CA"_hex), 0U);
}

TEST_F(Probe, KnowsThePlatformByItsAtr)
{
    // The whole ATR has to match: a known one with an extra 00 at its end does not count, nor does
    // the first one without its last byte.
    const std::pair<const char*, bool> atrs[] = {
        {"3BF29800FFC11031FE55C80315", true},  {"3BF2180077C10A31FE55C80688", true},
        {"3BF2180002C10A31FE58C80975", true},  {"3BF2180000C10A31FE55C80700", false},
        {"3BE200FFC11031FE55C8029C00", false}, {"3BF29800FFC11031FE55C803", false},
    };
    for (const auto& [atr, platform] : atrs) {
        const auto probed = std::make_shared<sim::Card>(sim::Protocol::T1, sim::FromHex(atr));
        probed->Add<sim::CardManager>();
        const TokenProperties properties = Read(probed);
        EXPECT_EQ(properties.appletTypes.size(), platform ? 1U : 0U) << atr;
        // The answer also decides how the card ID is put together. The same serial data gives
        // seven bytes on the platform, and eight in another order, with a 00 in third place,
        // elsewhere.
        EXPECT_EQ(properties.cardId, Hex(platform ? "11223344556677" : "1122005566773344")) << atr;
    }
}

TEST_F(Probe, ReadsTheCardManagerUnderEitherNameAndProtocol)
{
    // Two protocols and two names make four cards, which must all read the same.
    for (const auto protocol : {sim::Protocol::T0, sim::Protocol::T1}) {
        for (const auto aid : {sim::CardManager::kAid, sim::CardManager::kOlderAid}) {
            const auto probed = sim::MakeBlankCard(protocol);
            probed->Get<sim::CardManager>().aid = sim::FromHex(aid);
            probed->Add<sim::ScriptedApplet>(sim::FromHex(kPlatformAid));
            const TokenProperties properties = Read(probed);
            EXPECT_EQ(properties.isdText, sim::CardManager::kText);
            EXPECT_EQ(properties.productionDate, sim::CardManager::kProductionTime);
            EXPECT_EQ(properties.cardId, Hex("11223344556677"));
        }
    }
}

TEST_F(Probe, ShortOrMalformedValuesCountAsAbsent)
{
    // Each value is a tag, a length and data. 0102 4142 gives "AB", but 0109 promises nine bytes
    // where two follow, so there is no text. The three bytes under tag 02 are too few for a date.
    const std::pair<const char*, const char*> textsOfAnswers[] = {{"01024142 0203112233", "AB"}, {"01094142", ""}};
    for (const auto& [answer, text] : textsOfAnswers) {
        const auto probed = sim::MakeBlankCard();
        probed->Get<sim::CardManager>().issuerData = sim::FromHex(answer);
        // Promises seven bytes and holds six, so the card ID stays empty.
        probed->Get<sim::CardManager>().serialData = sim::FromHex("4607 112233445566");
        // Set in each round, before Read connects, since a fault wears off once it has struck.
        service::Fail(Call::GetAttrib, SCARD_E_NOT_TRANSACTED);
        const TokenProperties properties = Read(probed);
        EXPECT_EQ(properties.isdText, text);
        EXPECT_EQ(properties.productionDate, 0U);
        EXPECT_THAT(properties.cardId, IsEmpty());
        EXPECT_THAT(properties.atr, IsEmpty());
    }
}

} // namespace
} // namespace vk::test
