/*
 * Checks the simulated card itself, which the other tests rely on, by sending it raw commands in
 * hex and comparing the raw answers. Most tests install a small applet that fills its answer with
 * a running count. The values therefore tell not only what came back but how often the applet ran,
 * which separates a fetched or repeated answer from a second execution.
 */
#include "sim/Card.h"
#include "sim/Crypto.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

struct Step
{
    std::string command;
    std::string answer;
};

// Answers every command with P1 P2 bytes of the value that counts its commands, so that a second execution shows.
void AddCounter(Card& card, Delivery delivery = Delivery::ByProtocol)
{
    // The count is raised before use, so the first answer consists of 01 bytes. P1 and P2 form one
    // length: 01 02 asks for 258 bytes.
    card.Add<ScriptedApplet>(FromHex("F0 01 02 03 04 05"), [=, count = uint8_t{0}](const Command& command) mutable {
        return Answer(Bytes(command.P1P2(), ++count), sw::kOk, delivery);
    });
    ASSERT_EQ(ToHex(card.Transmit(FromHex("00A40400 05 F001020304"))), "9000");
}

// The expected answer goes through FromHex and back, so the steps may contain spaces.
void Play(Card& card, const std::vector<Step>& steps)
{
    for (const Step& step : steps)
        EXPECT_EQ(ToHex(card.Transmit(FromHex(step.command))), ToHex(FromHex(step.answer))) << step.command;
}

TEST(SimulatedCard, ParsesEveryCommandForm)
{
    const struct
    {
        const char* body;
        const char* data;
        std::optional<size_t> le;
        bool wellFormed;
    } cases[] = {
        {"", "", {}, true},
        {"00", "", 256, true},
        {"01 01", "01", {}, true},
        {"02 AABB 10", "AABB", 16, true},
        {"000000", "", 65536, true},
        {"000002 AABB", "AABB", {}, true},
        {"000001 AA 0120", "AA", 288, true},
        {"03 AABB", "AABB", {}, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.body);
        const Command command = Command::Parse(Join(FromHex("80010203"), FromHex(row.body)));
        EXPECT_EQ(ToHex(command.data), row.data);
        EXPECT_EQ(command.le, row.le);
        EXPECT_EQ(command.wellFormed, row.wellFormed);
    }
}

TEST(SimulatedCard, T0MakesTheHostFetchItsData)
{
    Card card(Protocol::T0);
    AddCounter(card);
    // The first two commands share the value 01, so the repeat with the right length does not run
    // the applet twice. The fifth-to-last answer on leads to 257 bytes: 6100 announces them, 256
    // are fetched and 6101 tells of one more. The next command discards that byte and gets 04.
    Play(card, {{"80000002 00", "6C02"},
                {"80000002 02", "0101 9000"},
                {"80000003 01 FF", "6103"},
                {"00C00000 02", "0202 6101"},
                {"00C00000 01", "02 9000"},
                {"80000101 01 FF", "6100"},
                {"00C00000 00", ToHex(Bytes(256, 3)) + "6101"},
                {"80000001 01", "04 9000"},
                {"80000000 000001 FF", "6700"}});
}

TEST(SimulatedCard, AnAppletSteersTheDelivery)
{
    Card asIs(Protocol::T0);
    AddCounter(asIs, Delivery::AsIs);
    // The second command looks like a fetch but reaches the applet as an ordinary one, as its new
    // value 02 shows.
    Play(asIs, {{"80000002 01 FF", "0101 9000"}, {"00C00001 05", "02 9000"}});

    Card chained;
    AddCounter(chained, Delivery::Chained);
    Play(chained, {{"80000102 00", ToHex(Bytes(256, 1)) + "6102"}, {"00C00000 02", "0101 9000"}});
}

TEST(SimulatedCard, SelectionSurvivesAFailedSelectButNotAReset)
{
    Card card;
    AddCounter(card);
    Play(card, {{"00A40400 05 F001020399", "6A82"}, {"80000001 00", "01 9000"}});
    card.Reset();
    Play(card, {{"80000001 00", "6D00"}});
}

TEST(SimulatedCard, AFaultHitsItsCommandOnly)
{
    Card card;
    AddCounter(card);
    // Only commands that begin with 81 are counted, so the fault skips the 80 between them. The
    // applet does not run for the failed command, and the next answer is 03.
    card.FailAt(2, fault::Status(0x6581), FromHex("81"));
    Play(card, {{"81000001", "01 9000"}, {"80000001", "02 9000"}, {"81000001", "6581"}, {"81000001", "03 9000"}});

    // The first command is lost before the applet runs and the second after it, when the count has
    // reached 4. Hence the next answer is 05, and CountCommands includes the lost ones.
    card.FailAt(1, fault::VanishBefore());
    card.FailAt(2, fault::VanishAfter());
    EXPECT_THROW(card.Transmit(FromHex("80000001")), LinkFailure);
    EXPECT_THROW(card.Transmit(FromHex("80000001")), LinkFailure);
    Play(card, {{"80000001", "05 9000"}});
    EXPECT_EQ(card.CountCommands(FromHex("80")), 4U);
}

TEST(SimulatedCard, ReachesTheGostEngine)
{
    // RFC 7836, B.1.
    EXPECT_EQ(ToHex(Hmac("md_gost12_256", FromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"),
                         FromHex("0126BDB87800AF214341456563780100"))),
              "A1AA5F7DE402D7B3D323F2991C8D4534013137010A83754FD0AF6D7CD4922ED9");
}

} // namespace
} // namespace sim
