// What the FX2 applet refuses although the module never asks for it.
#include "sim/Ferrox2/Fx2Applet.h"

#include <gtest/gtest.h>

namespace sim::fx2 {
namespace {

// The length 0A covers the byte 02, the length 08 and the eight ASCII digits 12345678.
constexpr std::string_view kUserLogin = "800A1000 0A 02 08 3132333435363738";

class SimulatedFx2 : public testing::Test
{
protected:
    SimulatedFx2() { Select(); }

    void Select() { EXPECT_EQ(Send("00A40400 08", FromHex(kAid)).status, sw::kOk); }
    Answer Send(std::string_view start, ByteView rest = {})
    {
        return Answer::Parse(card->Transmit(Join(FromHex(start), rest)));
    }

    // Leaves key and counter set for Wrap even when the card refuses. The PIN itself is not sent:
    // it goes into the agreed key, so a wrong one shows up as a wrong proof.
    uint16_t OpenChannel(std::string_view pin)
    {
        const gost::KeyPair host = gost::MakeKeyPair(kCurve);
        const Bytes answer = Send("804E1002 42 0101", host.point).data;
        Cursor fields(answer);
        // The answer holds the eight challenge bytes first, and all that follows goes into the key
        // agreement.
        const Bytes challenge = fields.Take(8);
        key = AgreeOnPin(host.secret, fields.TakeRest(), FromText(pin));
        counter = gost::DecryptCfb(kSBox, key, Bytes(8), challenge);
        // The two halves of the counter, each followed by four zero bytes, make up the 16 bytes
        // announced by the length 10.
        const Bytes proof = Join(ByteView(counter).first(4), Bytes(4), ByteView(counter).last(4), Bytes(4));
        return Send("804E2000 10", gost::EncryptCfb(kSBox, key, Bytes(8), proof)).status;
    }

    // Also counts the answer.
    Bytes Wrap(std::string_view command)
    {
        const Bytes plain = FromHex(command);
        // The last two counter bytes count messages: the command takes count + 1 and its answer
        // count + 2. From FFFF the command gets 0000 and the answer 0001, while the first six
        // bytes stay as they are.
        const uint16_t count = Cursor(ByteView(counter).last(2)).U16();
        const Bytes iv = Join(ByteView(counter).first(6), BigEndian(count + 1U, 2));
        counter = Join(ByteView(counter).first(6), BigEndian(count + 2U, 2));
        // The MAC covers the whole plain command, header included, but only what follows the four
        // header bytes is encrypted.
        const Bytes body = Join(gost::Mac(kSBox, Digest(gost::kDigest94, key), Join(iv, plain)),
                                gost::EncryptCfb(kSBox, key, iv, ByteView(plain).subspan(4)));
        Bytes wrapped = Join(ByteView(plain).first(4), BigEndian(body.size(), 1), body, Bytes{0});
        // Marks the command as protected, so 800A1000 goes out as 800A1100. The MAC was made over
        // the unmarked header.
        ++wrapped[2];
        return wrapped;
    }

    // Must stay declared before applet, which is a reference into this card.
    const std::shared_ptr<Card> card = MakeCard("fx2");
    Fx2Applet& applet = card->Get<Fx2Applet>();
    Bytes key;
    Bytes counter;
};

TEST_F(SimulatedFx2, RightsAndOrderAreEnforced)
{
    // The rows share one card and build on each other, so their order matters. The file created
    // with size 0004 refuses two bytes at offset 0003, because they would end at 5. The read that
    // succeeds while logged in is denied after 80381000.
    const std::pair<std::string_view, uint16_t> steps[] = {
        {"804C1000 02 0004", status::kLoginNeeded},
        {"801C5000 03 010100 00", status::kLoginNeeded},
        {kUserLogin, sw::kOk},
        {"803C3000", status::kLoginNeeded},
        {"801C4001 00", status::kLoginNeeded},
        {"804C1000 02 0004", sw::kOk},
        {"804C2001 06 0003 0002 AABB", status::kOutsideFile},
        {"804C3001 04 0001 0126", status::kWrongState},
        {"804C8002 02 4242", sw::kOk},
        {"804C3001 04 0001 0126", sw::kOk},
        {"804C8002 04 42420001", sw::kOk},
        {"804C6000 04 0000 0004 00", sw::kOk},
        {"801C5000 03 010100 00", sw::kOk},
        {"803E1000 02 01 00 00", status::kWrongState},
        {"803E1001 03 01 00 AA 00", status::kDataLength},
        {"803E6001 01 01", status::kWrongKeyKind},
        {"803EA003 01 01", status::kNoSuchKey},
        {"805C1000 0B 01 0301 0102030405060708", status::kChannelNeeded},
        {"80381000", sw::kOk},
        {"804C6000 04 0000 0004 00", status::kAccessDenied},
        {"804C5000", status::kAccessDenied},
    };
    for (const auto& [command, expected] : steps)
        EXPECT_EQ(Send(command).status, expected) << command;
}

TEST_F(SimulatedFx2, ChannelWithWrongPinCostsOneTry)
{
    EXPECT_EQ(OpenChannel("00000000"), status::kPinWrong);
    EXPECT_EQ(applet.userPin.failedTries, 1);
    EXPECT_FALSE(applet.IsChannelOpen());
}

TEST_F(SimulatedFx2, DisturbedChannelEndsWithItsLogin)
{
    // Each entry gets the login just sent and returns a command that the card must refuse.
    const std::function<Bytes(const Bytes& previous)> disturbances[] = {
        [](const Bytes& previous) { return previous; },
        [&](const Bytes&) {
            Bytes changed = Wrap("803E3001");
            // The header was already covered by the MAC when this byte changes from 1 to 2.
            changed[3] = 2;
            return changed;
        },
        [&](const Bytes&) {
            // This command is dropped, so the next one is counted two ahead of what the card
            // expects.
            Wrap("803E3001");
            return Wrap("803E3001");
        },
        [&](const Bytes&) {
            // A command in the clear between protected ones ends the channel too.
            Select();
            return Wrap("803E3001");
        },
    };
    // The counter wraps around during the login.
    applet.random = [](size_t count) { return Bytes(count, 0xFF); };
    // Each round opens a new channel on the same card, so a broken channel must not block the
    // next.
    for (const auto& disturb : disturbances) {
        ASSERT_EQ(OpenChannel(kUserPin), sw::kOk);
        const Bytes login = Wrap(kUserLogin);
        ASSERT_EQ(Send("", login).status, sw::kOk);
        ASSERT_TRUE(applet.IsVerified(PinId::User));
        EXPECT_EQ(Send("", disturb(login)).status, status::kBadProtection);
        EXPECT_FALSE(applet.IsChannelOpen());
        EXPECT_FALSE(applet.IsVerified(PinId::User));
    }
}

} // namespace
} // namespace sim::fx2
