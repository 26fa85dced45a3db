// The secure-messaging channel against a scripted card, whose side is computed with libgcrypt.
#include "Applets/Quarn/ScriptedSender.h"
#include "Applets/Quarn/SecureMessaging/SecureMessaging.h"

#include <gcrypt.h>

namespace vk::test {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

// The session keys of the worked example in ICAO Doc 9303, part 11.
const std::string kEncKey = "979EC13B1CBFE9DCD01AB0FED307EAE5";
const std::string kMacKey = "F1CB1F1FB5ADF208806B89DC579DC1F8";

// Adds the byte 80 and then zeros up to a whole number of 8-byte blocks. 011E becomes
// 011E800000000000, a full block grows by another whole one, and empty input gives one block.
// Going through Hex and ToHex also drops spaces, so Mac can count digits in the result.
std::string Pad(const std::string& hex)
{
    Bytes data = Hex(hex + "80");
    data.resize((data.size() + 7) / 8 * 8);
    return ToHex(data);
}

// Tripling the key serves both key sizes. Of a 16-byte key the first 24 bytes are its halves in
// the order 1, 2, 1, which is two-key triple DES. An 8-byte key fills all three places, so that
// encrypting, decrypting and encrypting comes down to single DES. Nothing is padded here, so
// callers pass whole blocks.
std::string Cbc(const std::string& key, const std::string& hex, const std::string& iv = Times(8, 0))
{
    const Bytes keys = Hex(key + key + key);
    Bytes data = Hex(hex);
    // libgcrypt initialises itself in this call and wants it before its other functions.
    gcry_check_version(nullptr);
    gcry_cipher_hd_t cipher;
    gcry_cipher_open(&cipher, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_CBC, 0);
    gcry_cipher_setkey(cipher, keys.data(), 24);
    gcry_cipher_setiv(cipher, Hex(iv).data(), 8);
    // A null input with length 0 makes libgcrypt encrypt the buffer in place.
    gcry_cipher_encrypt(cipher, data.data(), data.size(), nullptr, 0);
    gcry_cipher_close(cipher);
    return ToHex(data);
}

// The counter goes in front as 8 big-endian bytes. Every block but the last is chained with single
// DES under the first half of the key; the result is the initial vector for the last block, which
// gets triple DES. Counter and padding make at least two blocks, so with empty input last is 16
// and last - 16 is still a valid position.
std::string Mac(uint64_t counter, const std::string& hex)
{
    const std::string padded =
        ToHex(BigEndian32(counter >> 32)) + ToHex(BigEndian32(static_cast<uint32_t>(counter))) + Pad(hex);
    const size_t last = padded.size() - 16;
    return Cbc(kMacKey, padded.substr(last), Cbc(kMacKey.substr(0, 16), padded.substr(0, last)).substr(last - 16));
}

// The byte 01 stands before the ciphertext and counts in the length: one block gives 8709 01 and 8
// bytes. The caller does the padding, so that a test can also encrypt blocks that are padded
// wrongly.
std::string Cryptogram(const std::string& padded)
{
    return ToHex(SerializeTlvObject({0x87, Hex("01" + Cbc(kEncKey, padded))}));
}

std::string Signed(uint64_t counter, const std::string& objects)
{
    return objects + "8E08" + Mac(counter, objects);
}

// The inner status word lies in object 99, under the MAC. The plain one that follows on the wire
// is not part of this string, so channel tests append it themselves.
std::string Protected(uint64_t counter, const std::string& data, const std::string& status)
{
    return Signed(counter, (data.empty() ? "" : Cryptogram(Pad(data))) + "9902" + status);
}

SMEncryptDecrypt MakeCrypto()
{
    SMEncryptDecrypt crypto;
    crypto.SetKeys(Hex(kEncKey), Hex(kMacKey));
    return crypto;
}

// Expected commands are put together from the table and the reference functions. The class byte
// gains the bits 0C, and a plain Le moves into object 97. The Le outside is 00 for 00, 20 and E7,
// while E8 goes out unchanged.
TEST(QuarnProtection, EveryCaseOfCommandIsWrapped)
{
    // The reference itself meets the published values.
    ASSERT_EQ(Cryptogram(Pad("011E")), "8709016375432908C044F6");
    ASSERT_EQ(Mac(0x887022120C06C227, "0CA4020C80000000 8709016375432908C044F6"), "BF8B92D635FF24F8");

    const struct
    {
        std::string plain, header, objects, le;
    } cases[] = {
        {"80300100", "8C300100", "", "00"},
        {"00B00000 00", "0CB00000", "970100", "00"},
        {"00B00000 E7", "0CB00000", "9701E7", "00"},
        {"00B00000 E8", "0CB00000", "9701E8", "E8"},
        {"00A4020C 02 011E", "0CA4020C", "8709016375432908C044F6", ""},
        {"102A800A 08" + Times(8, 5) + "20", "1C2A800A", Cryptogram(Pad(Times(8, 5))) + "970120", "00"},
        {"00D60000 DC" + Times(220, 5), "0CD60000", Cryptogram(Pad(Times(220, 5))), ""},
    };
    SMEncryptDecrypt crypto = MakeCrypto();
    uint64_t counter = 0;
    for (const auto& row : cases) {
        // Each wrapped command takes the next counter value, starting with 1. The header is padded
        // to its own block only when objects follow; otherwise Mac pads it, and doing both would
        // add a block.
        const std::string mac = Mac(++counter, row.objects.empty() ? row.header : Pad(row.header) + row.objects);
        const Bytes data = Hex(row.objects + "8E08" + mac);
        // One length byte is enough for the longest row: 220 bytes pad to 224, the object 87 takes
        // 3 + 1 + 224 = 228, and the MAC object brings it to 238.
        const Bytes length{static_cast<uint8_t>(data.size())};
        EXPECT_EQ(crypto.Wrap(Hex(row.plain)).apdu, Concat({Hex(row.header), length, data, Hex(row.le)})) << row.plain;
    }

    // 240 bytes pad to 248, which makes 252 with the object's head and 262 with the MAC, more than
    // one length byte can tell. The other two announce three bytes but bring one, and stop within
    // the header.
    for (const std::string& command :
         {"00D60000 F0" + Times(240, 5), std::string("00D60000 03 01"), std::string("00D6")})
        EXPECT_FAILS(CKR_FUNCTION_FAILED, crypto.Wrap(Hex(command))) << command;
}

TEST(QuarnProtection, NoChangedCutOrReplayedAnswerIsOpened)
{
    // The data itself ends in 8000, so opening must remove no more than the last 80 and the zeros
    // behind it.
    const Bytes answer = Hex(Protected(1, Times(130, 7) + "8000", "6282"));
    SMEncryptDecrypt crypto = MakeCrypto();
    EXPECT_EQ(crypto.Unwrap(answer, true), Hex(Times(130, 7) + "8000 6282"));
    // The first opening moved the counter on, so the same bytes no longer match their MAC.
    EXPECT_FAILS(CKR_FUNCTION_FAILED, crypto.Unwrap(answer, true));
    EXPECT_FAILS(CKR_FUNCTION_FAILED, MakeCrypto().Unwrap(answer, false));

    // Each try gets a fresh object, whose counter still fits the answer. The flipped bit or the
    // missing end is then the only possible cause of the failure.
    for (size_t i = 0; i < answer.size(); ++i) {
        Bytes changed = answer;
        changed[i] ^= 1;
        EXPECT_FAILS(CKR_FUNCTION_FAILED, MakeCrypto().Unwrap(changed, true)) << i;
        EXPECT_FAILS(CKR_FUNCTION_FAILED, MakeCrypto().Unwrap(ByteView(answer).first(i), true)) << i;
    }

    // The MAC is right, the cryptogram is not.
    for (const std::string& object : {Cryptogram(Times(8, 0)), Cryptogram(Times(8, 1)), Cryptogram(""),
                                      std::string("8700"), std::string("8704 01 010203")})
        EXPECT_FAILS(CKR_FUNCTION_FAILED, MakeCrypto().Unwrap(Hex(Signed(1, object + "99029000")), true)) << object;
}

// The session starts in the constructor with its counter at zero. A protected command takes one
// value and its answer the next, so the first answer in a test is normally made with 2 and the one
// after it with 4.
class QuarnChannel : public ScriptedCardTest
{
public:
    QuarnChannel()
    {
        card->SetProxy(channel);
        channel->setSecureMessagingMode(kSecureMessagingRsa);
        ReplyToStart();
        EXPECT_EQ(channel->StartSecureMessaging(), kSwSuccess);
        // Drops the commands of the start, so that tests list only their own.
        card->TakeCommands();
    }

    // With a public value of 1 the secret is 1, and the keys are the card's random bytes.
    void ReplyToStart()
    {
        // A start sends two commands, hence two replies. 818180 is tag 81 with the length 128 in
        // long form.
        card->Reply({"800102 818180" + Times(128, 0xFF) + "820101 9000", kEncKey + kMacKey + "9000"});
    }

    // The answer, after checking that it ends with the status word returned.
    std::string Send(const std::string& command, bool raw = false)
    {
        Bytes response;
        const StatusWord status = card->Transmit(Hex(command), response, raw);
        EXPECT_THAT(ToHex(response), testing::EndsWith(ToHex(BigEndian16(status))));
        return ToHex(response);
    }

    // Members are initialised before the constructor's body runs, so the channel exists there
    // although it is declared last.
    const std::shared_ptr<SecureMessaging> channel = std::make_shared<SecureMessaging>();
};

TEST_F(QuarnChannel, TheInnerStatusWordCounts)
{
    // The outer words 9000 and 6110 differ from the inner ones on purpose. The inner 6581 is
    // returned and 6110 does not lead to fetching more, for raw callers either.
    card->Reply(
        {Protected(2, "", "63C2") + "9000", Protected(4, "AA", "6581") + "6110", Protected(6, "AA", "6581") + "6110"});
    EXPECT_FAILS(CKR_PIN_INCORRECT, apdu.SendWithData(0x00, 0x20, Text("1234")));
    EXPECT_EQ(Send("00B0000000"), "AA6581");
    EXPECT_EQ(Send("00B0000000", true), "AA6581");
}

// An answer without protected objects, with or without data, is handed on as it came and does not
// end the session.
TEST_F(QuarnChannel, AnUnprotectedRefusalReachesTheCaller)
{
    card->Reply({"6982", "0102 6A82"});
    EXPECT_EQ(Send("00B0000000"), "6982");
    EXPECT_EQ(Send("00B0000000"), "01026A82");
    EXPECT_TRUE(channel->IsActive());
}

TEST_F(QuarnChannel, LongAnswersAreCollectedExceptForRawCallers)
{
    // The plain 6110 and the two plain GET RESPONSE commands use no counter value. The command has
    // 1 and the answers 2 and 3, so the next command gets 4 and its answer 5.
    card->Reply({"6110", Protected(2, "AA", "9000") + "6120", Protected(3, "BB", "9000") + "9000"});
    EXPECT_EQ(Send("8048000000"), "AABB9000");
    EXPECT_THAT(card->TakeCommands(), ElementsAre(StartsWith("8C48"), "00C0000010", "00C0000020"));

    // ReadFile sees the outer 6120 as a sign of more data and reads on itself at offset 1, instead
    // of having GET RESPONSE sent.
    card->Reply({Protected(5, "AA", "9000") + "6120", Protected(7, "BB", "9000") + "9000"});
    EXPECT_EQ(apdu.ReadFile(), Hex("AABB"));
    EXPECT_THAT(card->TakeCommands(), ElementsAre(StartsWith("0CB00000"), StartsWith("0CB00001")));

    // Once the script is used up this answer repeats for ever, so collecting has to give up by
    // itself.
    card->afterScript = Hex("6110");
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Send("8048000000"));
}

TEST_F(QuarnChannel, AForgedAnswerEndsTheSessionAndItsCommandIsNotRepeated)
{
    // An answer made with 3 where 2 is due fails its MAC. The 9000 after it is for 8086FFFF, which
    // ends the session, and then a new one is agreed on. A second 0CE4 would be wrong, since the
    // card may already have carried out the first.
    card->Reply({Protected(3, "", "9000") + "9000", "9000"});
    ReplyToStart();
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Send("00E40000"));
    EXPECT_THAT(card->TakeCommands(),
                ElementsAre(StartsWith("0CE4"), "8086FFFF", "8048008000", StartsWith("80860000")));
}

TEST_F(QuarnChannel, ALostSessionIsRenewedOnce)
{
    // A plain 6988 means that the card has lost the session, so the command is sent again under
    // new keys, with the counter back at the beginning. A second 6988 goes to the caller instead
    // of starting another round.
    for (const std::string& second : {Protected(2, "", "9000") + "9000", std::string("6988")}) {
        card->Reply({"6988", "9000"});
        ReplyToStart();
        card->Reply({second});
        EXPECT_THAT(second, testing::EndsWith(Send("00E40000")));
        EXPECT_THAT(card->TakeCommands(), ElementsAre(StartsWith("0CE4"), "8086FFFF", "8048008000",
                                                      StartsWith("80860000"), StartsWith("0CE4")));
    }
}

// A session that could not be resumed is agreed on again before the next command that it would protect, which fails
// unsent when the card refuses. Only selections go plain meanwhile.
TEST_F(QuarnChannel, AnInterruptedSessionComesBackBeforeTheNextProtectedCommand)
{
    {
        const ScopedSecureMessagingPause pause(*channel);
        Send("00A4040001AA");
        // Queued after the selection, so that it meets the 8048008000 which the end of the pause
        // sends.
        card->Reply({"6D00"});
    }
    EXPECT_EQ(card->TakeCommands(), Listed({"8086FFFF", "00A4040001AA", "8048008000"}));

    const std::pair<std::string, CK_RV> refusals[] = {{"6F00", CKR_DEVICE_ERROR}, {"", CKR_FUNCTION_FAILED}};
    for (const auto& [answer, result] : refusals) {
        card->Reply({answer});
        EXPECT_FAILS(result, Send("00B0000000")) << answer;
        EXPECT_EQ(card->TakeCommands(), Listed({"8048008000"})) << answer;
    }

    // The third reply is for the new start, which follows the second selection. Its refusal does
    // not make that selection fail.
    card->Reply({"6A82", "9000", "6988"});
    Send("80A40800 04 3F000001 00");
    Send("00A4040001AA");
    EXPECT_EQ(card->TakeCommands(), Listed({"80A40800 04 3F000001 00", "00A4040001AA", "8048008000"}));

    ReplyToStart();
    card->Reply({Protected(2, "AA", "9000") + "9000"});
    EXPECT_EQ(Send("00B0000000"), "AA9000");
    EXPECT_THAT(card->TakeCommands(), ElementsAre("8048008000", StartsWith("80860000"), StartsWith("0CB00000")));
    EXPECT_TRUE(channel->IsActive());
}

TEST_F(QuarnChannel, ATemporarySessionTriesBothAgreementsAndRestoresTheMode)
{
    channel->StopSecureMessaging();
    channel->setSecureMessagingMode(kSecureMessagingOff);
    // Takes away the command that ended the fixture's session.
    card->TakeCommands();

    // A point that is not on the curve.
    card->Reply({"04" + Times(64, 1) + "9000"});
    ReplyToStart();
    {
        const ScopedSecureMessagingSession session(*channel);
        EXPECT_TRUE(channel->IsActive());
    }
    EXPECT_THAT(card->TakeCommands(), ElementsAre("8048108000", "8048008000", StartsWith("80860000"), "8086FFFF"));
    EXPECT_EQ(channel->GetMode(), kSecureMessagingOff);

    // Both agreements are refused now. The constructor does not throw, and the mode is off again
    // while the object still lives.
    card->afterScript = Hex("6A88");
    const ScopedSecureMessagingSession refused(*channel);
    EXPECT_EQ(channel->GetMode(), kSecureMessagingOff);
}

TEST_F(QuarnChannel, AStartReportsWhyItFailed)
{
    channel->StopSecureMessaging();
    // The result is either the card's status word or a CKR code. Two answers lack object 82 or
    // have a zero in 81. The last has the length 0200, which is 512 bytes: 511 of FF and one FD.
    const std::pair<std::string, uint32_t> cases[] = {
        {"6A88", 0x6A88},
        {"", CKR_FUNCTION_FAILED},
        {"800102 8101FB 9000", CKR_FUNCTION_FAILED},
        {"800102 810100 820101 9000", CKR_FUNCTION_FAILED},
        {"800103 81820200" + Times(511, 0xFF) + "FD 820101 9000", CKR_DATA_INVALID},
    };
    for (const auto& [answer, result] : cases) {
        card->Reply({answer});
        EXPECT_EQ(channel->StartSecureMessaging(), result) << answer;
        EXPECT_FALSE(channel->IsActive());
    }

    EXPECT_FAILS(CKR_GENERAL_ERROR, channel->setSecureMessagingMode(3));
    channel->setSecureMessagingMode(kSecureMessagingOff);
    card->TakeCommands();
    // With the mode off a start fails before it sends anything.
    EXPECT_EQ(channel->StartSecureMessaging(), CKR_GENERAL_ERROR);
    EXPECT_EQ(card->TakeCommands(), Commands());
}

} // namespace
} // namespace vk::test
