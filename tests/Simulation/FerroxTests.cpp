/*
 * Checks the simulated Ferrox applet at the level of its commands: digests, keys, attributes,
 * logins and the readers it can sit behind. The fixture makes a fresh card, selects the applet and
 * sends everything through one reader object, which a test may replace. Results are compared with
 * the GOST engine or with the applet's own objects, not only with status words. State is carried
 * from command to command, so the steps within a test depend on their order.
 */
#include "sim/Ferrox/FerroxApplet.h"
#include "sim/Ferrox/TrustedInputReader.h"
#include "sim/Gost.h"
#include "sim/PinpadReader.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// The examples of RFC 5831 with the CryptoPro parameters.
constexpr std::string_view kMessage = "This is message, length=32 bytes";
constexpr std::string_view kMessageDigest = "2CEFC2F7B7BDC514E18EA57FA74FF357E7FA17D652C75F69CB1BE7893EDE48EB";

class SimulatedFx1 : public testing::Test
{
protected:
    // Selecting already goes through the reader, so a test that wants another one has to set it
    // before this call.
    void Insert(const fx1::Model& model = {})
    {
        m_Card = fx1::MakeReadyCard(model);
        Select(fx1::kAid);
    }

    // A status 61xx is answered by a request for the xx bytes that wait, until another status
    // comes, so tests under T0 need not fetch data themselves.
    std::string Exchange(ByteView command)
    {
        Answer answer = Answer::Parse(m_Reader->Exchange(*m_Card, command));
        if ((answer.status & 0xFF00) == sw::kMoreData)
            return Exchange(Join(FromHex("00C00000"), BigEndian(answer.status & 0xFF, 1)));
        return ToHex(answer.Encode());
    }

    // The length takes one byte, so the data can be at most 255 bytes long.
    std::string Send(std::string_view header, ByteView data)
    {
        return Exchange(Join(FromHex(header), BigEndian(data.size(), 1), data));
    }

    std::string Send(std::string_view header, std::string_view data = "01") { return Send(header, FromHex(data)); }
    void Select(std::string_view aid) { ASSERT_EQ(Send("00A40400", aid), "9000"); }
    // The length 8 is written out, so the user PIN must have eight characters.
    std::string LogIn() { return Send("80102000", Join(Bytes{1, 8}, FromText(kUserPin))); }
    FerroxApplet& Fx1() const { return m_Card->Get<FerroxApplet>(); }

    static Bytes DataOf(const std::string& answer) { return Answer::Parse(FromHex(answer)).data; }

    std::shared_ptr<Card> m_Card;
    std::shared_ptr<Reader> m_Reader = std::make_shared<Reader>();
};

TEST_F(SimulatedFx1, DigestsOutliveASelectionAndEachOther)
{
    Insert();
    EXPECT_EQ(Send("80143100"), "019000");
    EXPECT_EQ(Send("80143100"), "029000");
    // Digest 2 gets the first 5 bytes of the message, then digest 1 is fed and the applet selected
    // anew before the remaining 27 follow. The result must still be that of the whole message.
    EXPECT_EQ(Send("80143200", Join(Bytes{2}, FromText(kMessage.substr(0, 5)))), "9000");
    EXPECT_EQ(Send("80143200", "01 FF"), "9000");
    Select(fx1::kAid);
    EXPECT_EQ(Send("80143200", Join(Bytes{2}, FromText(kMessage.substr(5)))), "9000");
    EXPECT_EQ(Send("80143300", "02"), std::string(kMessageDigest) + "9000");
    // Finishing a digest uses it up, so a second request fails.
    EXPECT_EQ(Send("80143300", "02"), "6D91");
}

TEST_F(SimulatedFx1, KeysSignAndAgreeAsTheEngineDoes)
{
    for (uint8_t set = 1; set <= 3; ++set) {
        Insert();
        ASSERT_EQ(LogIn(), "9000");
        // The answer names the new pair: object 1 is the private key and object 2 the public one,
        // whose attribute 0x11 holds the point.
        ASSERT_EQ(Send("80112000", Bytes{set}), "000100029000");
        const auto curve = static_cast<gost::Curve>(set);
        const Bytes point = Fx1().objects.at(2).attributes.at(0x11);

        const Bytes hash = Random(32);
        const Bytes signature = DataOf(Send("80141000", Join(Bytes{0, 1}, hash)));
        EXPECT_TRUE(gost::Verify(curve, point, hash, signature));
        EXPECT_EQ(Send("80142000", Join(Bytes{0, 2}, hash, signature)), "9000");
        // With the bytes of the hash reversed, the same signature gets 6DC0 instead of 9000.
        EXPECT_EQ(Send("80142200", Join(Bytes{set}, Reversed(hash), signature, point)), "6DC0");

        const gost::KeyPair peer = gost::MakeKeyPair(curve);
        const Bytes ukm = FromHex("0102030405060708");
        ASSERT_EQ(Send("80113000", Join(Bytes{0, 1, 8}, Reversed(ukm), Bytes{64}, peer.point)), "00039000");
        // The engine computes the agreement from the other side, with the peer's secret and the
        // card's point. Both sides must reach the same key, which the card keeps as object 3.
        EXPECT_EQ(Fx1().objects.at(3).attributes.at(0x11),
                  gost::Agree(curve, gost::Edition::R2001, peer.secret, point, ukm));
    }
}

TEST_F(SimulatedFx1, PrivateKeysStayBehindTheLogin)
{
    Insert();
    ASSERT_EQ(LogIn(), "9000");
    ASSERT_EQ(Send("80112000"), "000100029000");
    EXPECT_EQ(Send("80132000", "0001 11000000"), "6D12");
    // This attribute can be set to 1 but not put back to 0.
    EXPECT_EQ(Send("80133000", "0001 02000000 0001 01"), "9000");
    EXPECT_EQ(Send("80133000", "0001 02000000 0001 00"), "6D10");

    // The reset ends the login, so signing, which worked for a logged-in user, is now refused with
    // 6E01.
    m_Card->Reset();
    Select(fx1::kAid);
    EXPECT_EQ(Send("80111000"), "0000010002029000");
    EXPECT_EQ(Send("80134000", "0001"), "6D82");
    EXPECT_EQ(Send("80141000", Join(Bytes{0, 1}, Bytes(32))), "6E01");
    EXPECT_EQ(Send("80123000", "0002"), "6E01");
}

TEST_F(SimulatedFx1, PiecesJoinOnlyInTheirOrder)
{
    Insert({.protocol = Protocol::T0});
    ASSERT_EQ(LogIn(), "9000");
    ASSERT_EQ(Send("80122000", "04"), "00019000");
    const auto write = [&](std::string_view type, const Bytes& value) {
        return Send("80133000", Join(Bytes{0, 1}, FromHex(type), BigEndian(value.size(), 2), value));
    };
    // The last type byte numbers the pieces: 80 starts a value and 81 continues it. 83 leaves out
    // 82 and is refused, without harm to the 400 bytes joined so far.
    EXPECT_EQ(write("11000080", Bytes(200, 1)), "9000");
    EXPECT_EQ(write("11000081", Bytes(200, 2)), "9000");
    EXPECT_EQ(write("11000083", Bytes(1, 3)), "6D12");
    // The same 80 byte is no piece number for this type: the value is stored whole, under
    // 0x80000001.
    EXPECT_EQ(write("01000080", Bytes(4, 4)), "9000");
    EXPECT_EQ(Fx1().objects.at(1).attributes,
              (fx1::Attributes{{0x11, Join(Bytes(200, 1), Bytes(200, 2))}, {0x80000001, Bytes(4, 4)}}));
}

TEST_F(SimulatedFx1, CompanionMakesRoomForOneVerification)
{
    Insert();
    Fx1().faults.crampedVerification = 0x6D31;
    // Both requests succeed on the companion, but only the first makes room for a login. The
    // second login fails with 6D31 and leaves the one from the first round in force.
    for (const auto& [request, answer] : {std::pair{"80102000", "9000"}, std::pair{"80101000", "6D31"}}) {
        Select(fx1::kCompanionAid);
        EXPECT_EQ(Send(request), "9000");
        Select(fx1::kAid);
        EXPECT_EQ(LogIn(), answer);
    }
    EXPECT_EQ(Fx1().LoggedIn(), fx1::Role::User);
}

TEST_F(SimulatedFx1, WorksBehindATrustedInputReaderWithAKeypad)
{
    const auto pinpad = std::make_shared<PinpadReader>();
    const auto reader = std::make_shared<TrustedInputReader>(pinpad);
    // The trusted input reader wraps the pinpad, so both must handle what is sent from here on.
    m_Reader = reader;
    Insert({.pinpadOnly = true});

    // This card refuses a PIN sent by the host and accepts it only from the keypad.
    EXPECT_EQ(LogIn(), "6985");
    // The first three entries serve the PIN change, and the last one verifies with the new PIN.
    for (const char* pin : {"12345678", "654321", "654321", "654321"})
        pinpad->Type(pin);
    EXPECT_EQ(Send("F195F7C2", "1E9A801102040F060702031904000102000000 8010100001 01"), "9000");
    EXPECT_EQ(Send("F195F7C1", "1E9280110A0402011904 00000000 8010200001 01"), "9000");
    EXPECT_EQ(Fx1().LoggedIn(), fx1::Role::User);

    // The reader opens a channel and answers with its number, 01, which the next two commands
    // carry.
    EXPECT_EQ(Exchange(FromHex("F001010100")), "019000");
    EXPECT_EQ(Send("F0010102", "01 AABB"), "9000");
    EXPECT_EQ(Send("F0010103", "01"), "9000");
    EXPECT_EQ(reader->Messages(), std::vector<Bytes>{FromHex("AABB")});
    // The reader answers the F0 commands itself and passes none of them to the card.
    EXPECT_EQ(m_Card->CountCommands(FromHex("F0")), 0u);
}

} // namespace
} // namespace sim
