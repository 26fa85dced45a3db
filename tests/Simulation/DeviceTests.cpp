/*
 * Tests two simulated devices beside the card: a reader with its own keypad, and a biometric
 * library that is loaded at run time. The reader gets escape commands and must turn typed PINs
 * into card commands or show text on its display. The library is called through its exported
 * symbols, while the object in the test sets its result and sees its calls.
 */
#include "sim/Biometrics.h"
#include "sim/PinpadReader.h"
#include "sim/Platform/Platform.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

class SimulatedPinpad : public testing::Test
{
protected:
    std::string Send(std::string_view escape)
    {
        return ToHex(reader.Exchange(card, Join(FromHex("F195F7"), FromHex(escape))));
    }

    Card card;
    PinpadReader reader;
};

TEST_F(SimulatedPinpad, BuildsTheCardsPinCommands)
{
    constexpr std::string_view kVerify = "C1 14 1E 92 80 11 0A 04 02 01 19 04 00 00 00 00 80 10 20 00 01 01";
    constexpr std::string_view kChange =
        "C2 19 1E 9A 80 11 02 04 0F 06 07 02 03 19 04 00 01 02 00 00 00 80 10 10 00 01 01";
    constexpr std::string_view kInit = "C2 17 1E 02 00 00 00 00 0F 06 01 02 02 19 04 01 02 00 00 00 80 10 30 00 00";
    // The entries are used up in order: one for the verification, three for the change (old, new,
    // repeated) and two for the first setting. Then 444444 and 555555 do not match, which gives
    // 6402, and 123 is too short, which gives 6403. The cancel gives 6401, and 6400 follows when
    // nothing is left.
    for (const char* pin : {"1234", "111111", "2222222", "2222222", "333333", "333333", "444444", "555555", "123"})
        reader.Type(pin);
    reader.PressCancel();

    for (const std::string_view escape : {kVerify, kChange, kInit})
        EXPECT_EQ(Send(escape), "6D00"); // the empty card's answer
    EXPECT_EQ(Send(kInit), "6402");
    for (const char* status : {"6403", "6401", "6400"})
        EXPECT_EQ(Send(kVerify), status);
    // The failed entries sent nothing to the card.
    EXPECT_EQ(card.Commands(), (std::vector{FromHex("80102000 06 01 04 31323334"),
                                            FromHex("80101000 10 01 06 07 313131313131 32323232323232"),
                                            FromHex("80103000 06 333333333333")}));
}

TEST_F(SimulatedPinpad, ChainsTheDisplayChannelBothWays)
{
    EXPECT_EQ(Send("E2 02 00 01"), "0090009000");
    EXPECT_EQ(Send("E2 07 01 02 07 1904 0400"), "9000");
    EXPECT_EQ(Send("E2 03 03 5957"), "9000");
    // With pieces of one byte, the inner answer 9000 comes in two parts: 01 marks the first, with
    // 90, and 02 the last, with 00. A whole answer was marked 00 above.
    reader.answerPiece = 1;
    EXPECT_EQ(Send("E2 03 02 4A6A"), "01909000");
    EXPECT_EQ(Send("E2 01 10"), "02009000");
    ASSERT_EQ(reader.Screens().size(), 1U);
    EXPECT_EQ(reader.Screens().front().text, "abc");
}

TEST(SimulatedBiometrics, SteersWhoeverLoadsTheLibrary)
{
    Biometrics biometrics(VKSIM_BIO_LIBRARY_WITHOUT_ENROLL);
    biometrics.SetTicket(FromText("abc"));
    const auto library = platform::OpenLibrary(biometrics.Path());
    EXPECT_EQ(platform::FindSymbol(library.get(), "vkauth_EnrollAuto"), nullptr);
    const auto auth = reinterpret_cast<int32_t (*)(const char*, uint32_t, void*, uint8_t*, uint32_t)>(
        platform::FindSymbol(library.get(), "vkauth_Auth"));

    // The ticket is delivered as Base64, so three bytes become four and fill the buffer exactly.
    Bytes ticket(4);
    EXPECT_EQ(auth("finger", 6, nullptr, ticket.data(), 4), 0);
    EXPECT_EQ(ticket, FromText("YWJj"));
    EXPECT_EQ(biometrics.calls.at(0).input, "finger");
}

} // namespace
} // namespace sim
