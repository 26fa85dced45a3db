/*
 * Drives the Quarn applet with complete command APDUs, the way a host program would. Host selects
 * the applet on a card of its own and hides the details of transport: corrected lengths, answers
 * in pieces and chained commands. Session sits on top of a Host and adds secure messaging, whose
 * counter must keep step with the card's through every command and answer. The RSA and elliptic
 * curve tests let OpenSSL judge what the card computes, and the others check that refused commands
 * give no rights.
 */
#include "sim/Crypto.h"
#include "sim/Quarn/QuarnApplet.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

namespace sim::quarn {
namespace {

// Writes the length as a single byte, so data may have at most 255 bytes.
Bytes WithData(std::string_view header, ByteView data)
{
    return Join(FromHex(header), BigEndian(data.size(), 1), data);
}

// Plays the host, from a selected applet on.
struct Host
{
    explicit Host(const Profile& profile = {}, const Model& model = {})
        : card(MakeReadyCard(profile, model)), applet(card->Get<QuarnApplet>())
    {
        EXPECT_EQ(Status("00A40400 0A F71BA4923E515541524E"), sw::kOk);
    }

    // Passes status words such as 61xx on untouched. Session depends on that, because each piece
    // of a protected answer has a MAC of its own.
    Answer Once(ByteView command) const { return Answer::Parse(card->Transmit(command)); }
    Answer Rest(const Answer& answer) const
    {
        // The low status byte says how much is waiting: 6110 leads to 00C0000010. For 6100 the
        // length byte 00 asks for 256 bytes.
        return Once(Join(FromHex("00C00000"), BigEndian(answer.status & 0xFFU, 1)));
    }

    Answer Send(Bytes command) const
    {
        Answer answer = Once(command);
        // 6Cxx names the right expected length, which replaces the last byte: after 6C08 a command
        // ending in 00 is repeated with 08. The command must therefore end with its length byte.
        if (answer.status >> 8 == 0x6C) {
            command.back() = static_cast<uint8_t>(answer.status);
            answer = Once(command);
        }
        // Gathers the pieces until the status is no longer 61xx. The status of the last piece
        // counts for the whole answer.
        while (answer.status >> 8 == 0x61) {
            const Answer more = Rest(answer);
            answer = {Join(answer.data, more.data), more.status};
        }
        return answer;
    }

    Answer Chain(std::string_view header, ByteView data) const
    {
        // Class bit 10 marks every command but the last, so 500 bytes travel as 220, 220 and 60.
        // The class is replaced rather than combined, which suits headers of class 00. Exactly 220
        // bytes go out as one command.
        for (; data.size() > 220; data = data.subspan(220))
            EXPECT_EQ(Send(WithData("10" + std::string(header.substr(2)), data.first(220))).status, sw::kOk);
        return Send(WithData(header, data));
    }

    uint16_t Status(std::string_view command) const { return Send(FromHex(command)).status; }
    void Select(std::string_view path) const { EXPECT_EQ(Send(WithData("80A40800", FromHex(path))).status, sw::kOk); }

    // The command is good for one use, since it answers a fresh challenge. Selecting comes first,
    // so that nothing else runs between fetching the challenge and sending the command.
    Bytes ProtectedVerify(std::string_view path, std::string_view pin) const
    {
        Select(path);
        const Bytes digest = Digest("sha1", FromText(pin));
        // 32 random bytes and the 8 of the challenge make five cipher blocks, of which the last
        // two are sent. In CBC mode these suffice to recover the challenge: the fourth block takes
        // the place of the IV for the fifth.
        const Bytes block = Join(Random(32), Send(FromHex("0084000008")).data);
        const Bytes cryptogram = Encrypt("des-ede-cbc", ByteView(digest).first(16), Bytes(8), block);
        return WithData("80200000", ByteView(cryptogram).last(16));
    }

    // The header becomes the value of object 85 and the size goes into object 80 as two bytes,
    // 0080 for 128. The key follows as a ready object. An RSA key with all its parts exceeds one
    // command, hence the chaining.
    uint16_t CreateKey(std::string_view header, size_t size, ByteView key) const
    {
        Select("3F00 3000 3001");
        const Bytes parameters =
            Join(FromHex("8A0104 8302 0081 8002"), BigEndian(size, 2),
                 EncodeTlv(0x86, FromHex("0000 00FF 00FF 0000 0000 0000 0000")), EncodeTlv(0x85, FromHex(header)), key);
        return Chain("00E00800", EncodeTlv(0x62, parameters)).status;
    }

    // Must stay declared before applet, which refers into the card.
    std::shared_ptr<Card> card;
    QuarnApplet& applet;
};

// The host's end of a session, with a fixed secret of 1, so that the shared secret is the card's public value.
class Session
{
public:
    Session(const Host& host, Agreement agreement) : m_Host(host)
    {
        const bool elliptic = agreement == Agreement::EllipticCurve;
        const Bytes cardKey = host.Send(FromHex(elliptic ? "8048108000" : "8048008000")).data;
        // The elliptic answer is the bare point, whose leading 04 is skipped so that the secret
        // starts with x. The other kind of answer holds the public value in object 82.
        const Bytes secret = elliptic ? Copy(ByteView(cardKey).subspan(1)) : RequireTlv(cardKey, 0x82);
        // With a secret of 1 the host's public value is the generator itself: the base point of
        // P-256, or the value the card gave in object 80.
        const Bytes start =
            elliptic ? FromHex("80860001 41 04 6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
                               "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5")
                     : WithData("80860000", RequireTlv(cardKey, 0x80));
        const Bytes random = host.Send(start).data;
        // Both keys are 16 bytes of the secret mixed with 16 of the card's random bytes. The MAC
        // key starts at byte 16 of the secret for elliptic curves, which uses up the 32 bytes of
        // x, and at byte 24 otherwise.
        for (size_t i = 0; i < 16; ++i) {
            m_CipherKey.push_back(secret.at(i) ^ random.at(i));
            m_MacKey.push_back(secret.at(i + (elliptic ? 16 : 24)) ^ random.at(i + 16));
        }
    }

    Bytes Wrap(std::string_view header, ByteView objects)
    {
        // With objects present, 80000000 fills the four header bytes up to a full cipher block.
        // Every call moves the counter, so commands must be wrapped in the order they are sent.
        const Bytes mac = Mac(objects.empty() ? FromHex(header) : Join(FromHex(header), FromHex("80000000"), objects));
        return WithData(header, Join(objects, EncodeTlv(0x8E, mac)));
    }

    // The caller supplies the padding, 80 and zeros up to a multiple of eight bytes. The 01 in
    // front announces it to the card.
    Bytes Cryptogram(std::string_view padded) const
    {
        return EncodeTlv(0x87, Join(Bytes{1}, Encrypt("des-ede-cbc", m_CipherKey, Bytes(8), FromHex(padded))));
    }

    Answer Exchange(ByteView command)
    {
        Answer opened;
        // Goes through Once and Rest instead of Send, because each piece has to be checked before
        // the next is fetched.
        for (Answer outer = m_Host.Once(command);; outer = m_Host.Rest(outer)) {
            if (!outer.data.empty())
                Open(outer.data, opened);
            if (outer.status >> 8 != 0x61)
                return outer.data.empty() ? outer : opened;
        }
    }

private:
    // The counter rises before use and is shared by both directions: the first command takes 1,
    // its answer 2, a further piece 3.
    Bytes Mac(ByteView message) { return RetailMac(m_MacKey, Join(BigEndian(++m_Counter, 8), message)); }

    void Open(ByteView piece, Answer& opened)
    {
        // The last 10 bytes are the MAC object itself, 8E 08 and eight bytes of MAC; everything
        // before them is covered.
        EXPECT_EQ(RequireTlv(piece, 0x8E), Mac(piece.first(piece.size() - 10)));
        opened.status = Cursor(RequireTlv(piece, 0x99)).U16();
        if (const auto cryptogram = FindTlv(piece, 0x87)) {
            // Skips the padding indicator. Each piece is a cryptogram of its own that starts from
            // a zero IV.
            Append(opened.data, Decrypt("des-ede-cbc", m_CipherKey, Bytes(8), ByteView(*cryptogram).subspan(1)));
            // Strips the zeros and then the 80 in front of them, so 41 80 00 00 leaves 41.
            while (opened.data.back() == 0)
                opened.data.pop_back();
            opened.data.pop_back();
        }
    }

    // The host must outlive the session.
    const Host& m_Host;
    Bytes m_CipherKey;
    Bytes m_MacKey;
    uint64_t m_Counter = 0;
};

TEST(SimulatedQuarn, MacMeetsTheVectorOfIcao9303)
{
    EXPECT_EQ(ToHex(RetailMac(FromHex("7962D9ECE03D1ACD4C76089DCE131543"),
                              FromHex("72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2"))),
              "5F1448EEA8AD90A7");
}

TEST(SimulatedQuarn, SecureMessagingRefusesChangedAndReplayedCommands)
{
    for (const Protocol protocol : {Protocol::T0, Protocol::T1}) {
        for (const Agreement agreement : {Agreement::DiffieHellman, Agreement::EllipticCurve}) {
            const Host host({}, {.protocol = protocol});
            Session session(host, agreement);
            const Bytes path = session.Cryptogram("3F0030003001867F 8000000000000000");
            EXPECT_EQ(session.Exchange(session.Wrap("8CA40800", path)).status, sw::kOk);
            // Missing rights are no breach of protection: the session stays open, as the read that
            // follows shows.
            EXPECT_EQ(session.Exchange(session.Wrap("0CE40000", {})).status, sw::kSecurityNotSatisfied);
            const Bytes read = session.Wrap("0CB00000", FromHex("970100"));
            EXPECT_EQ(session.Exchange(read).data, host.applet.At("3F00 3000 3001 867F").data);
            // The card's counter has moved on since the first sending, so the same bytes no longer
            // carry a valid MAC.
            EXPECT_EQ(session.Exchange(read).status, 0x6988);
            EXPECT_EQ(host.applet.SecureSession(), Agreement::None);

            // The bytes lie in the three parts of the command: 3 is the last header byte, 7 the
            // expected length inside object 97, and 17 the last byte of the MAC. A failure ends
            // the session, so each needs a new one.
            for (const size_t changed : {3, 7, 17}) {
                Session next(host, agreement);
                Bytes command = next.Wrap("0CB00000", FromHex("970100"));
                command.at(changed) ^= 1;
                EXPECT_EQ(next.Exchange(command).status, 0x6988);
            }
        }
    }
}

TEST(SimulatedQuarn, PinTravelsNeitherInTheClearNorTwice)
{
    const Host host;
    const Bytes verify = host.ProtectedVerify("3F00 0020", kUserPin);
    EXPECT_EQ(host.Send(WithData("00200000", FromText(kUserPin))).status, sw::kConditionsNotSatisfied);
    // The refused PIN in the clear must not have used up the challenge that this command answers.
    EXPECT_EQ(host.Send(verify).status, sw::kOk);
    EXPECT_EQ(host.Send(verify).status, sw::kConditionsNotSatisfied);
    // 63C9 means that nine tries are left. The failure also takes back the login achieved before.
    EXPECT_EQ(host.Send(host.ProtectedVerify("3F00 0020", "0000")).status, 0x63C9);
    EXPECT_FALSE(host.applet.IsVerified(id::kUserPin));
}

TEST(SimulatedQuarn, UserOfBothFactorsNeedsBothAndGetsNoRightOfTheSo)
{
    const Host host({.userPinType = 5});
    // Tries the same creation each time and selects the directory anew, since the logins in
    // between select other files.
    const auto createPrivate = [&] {
        host.Select("3F00 3000 3002");
        return host.Status("00E00100 17 6215 8A0104 83020600 80020001 8608 0025002500FF0025");
    };
    EXPECT_EQ(host.Send(host.ProtectedVerify("3F00 0020", kUserPin)).status, sw::kOk);
    EXPECT_EQ(createPrivate(), sw::kSecurityNotSatisfied);
    host.Select("3F00 0023");
    // The ticket is the card's challenge encrypted under the ticket secret, so it proves the
    // second factor for this one challenge.
    const Bytes ticket =
        Encrypt("des-ede-cbc", FromHex(kTicketSecret), Bytes(8), host.Send(FromHex("0084000008")).data);
    EXPECT_EQ(host.Send(WithData("00220300", Join(FromHex(kTicketHeader), ticket))).status, sw::kOk);
    EXPECT_EQ(createPrivate(), sw::kOk);

    // Taken after the successful creation, so the comparison at the end shows whether a refused
    // command changed the card after all.
    const Bytes before = host.card->Snapshot();
    const std::pair<const char*, const char*> refused[] = {
        {"3F00", "00E40100"},
        {"3F00 3000", "00E40100"},
        {"3F00 0010", "80240000 08 6206 810431313131"},
        {"3F00 0020", "802C000000"},
        {"3F00 3000 EEEE", "00D60000 01 00"},
        {"3F00 3000 EEEE", "80320001 04 00000000"},
    };
    for (const auto& [path, command] : refused) {
        host.Select(path);
        EXPECT_EQ(host.Status(command), sw::kSecurityNotSatisfied) << path << ": " << command;
    }
    EXPECT_EQ(host.card->Snapshot(), before);
}

TEST(SimulatedQuarn, RsaAgreesWithOpenSslAndRefusesAnInconsistentKey)
{
    const Key key(EVP_RSA_gen(1024));
    const RSA* pair = EVP_PKEY_get0_RSA(key.get());
    // The fixed width keeps leading zeros, which a plain conversion of the number would drop and
    // so shift the parts joined behind it.
    const auto half = [&](auto get) { return FromBigNum(get(pair), 64); };
    const auto parts = [&](ByteView crtValues) {
        return EncodeTlv(0x71,
                         Join(FromHex("9003010001"), EncodeTlv(0x91, FromBigNum(RSA_get0_n(pair))),
                              EncodeTlv(0x92, FromBigNum(RSA_get0_d(pair), 128)),
                              EncodeTlv(0x93, Join(half(RSA_get0_p), half(RSA_get0_q))), EncodeTlv(0x94, crtValues)));
    };
    const Host host;
    const Bytes dp = half(RSA_get0_dmp1);
    const Bytes dq = half(RSA_get0_dmq1);
    // Exchanging dp and dq keeps all lengths right, so the card has to check the values. The
    // refusal must leave no file behind, as the next call creates the same one.
    EXPECT_EQ(host.CreateKey("050C2000A3", 128, parts(Join(dq, dp, half(RSA_get0_iqmp)))), sw::kWrongData);
    ASSERT_EQ(host.CreateKey("050C2000A3", 128, parts(Join(dp, dq, half(RSA_get0_iqmp)))), sw::kOk);

    const Bytes message = FromText("abc");
    const Owned<RSA, RSA_free> judge(EVP_PKEY_get1_RSA(key.get()));
    Bytes block(128);
    // This padding has no random part, so the card's signature can be compared byte by byte.
    // Encryption below pads at random, so there the recovered message is compared.
    RSA_private_encrypt(3, message.data(), block.data(), judge.get(), RSA_PKCS1_PADDING);
    EXPECT_EQ(host.Chain("002A9E8A", EncodeTlv(0x80, message)).data, block);
    RSA_public_encrypt(3, message.data(), block.data(), judge.get(), RSA_PKCS1_PADDING);
    EXPECT_EQ(host.Chain("002A800A", EncodeTlv(0x82, block)).data, EncodeTlv(0x80, message));

    const Bytes generated = RequireTlv(host.Chain("00470000", FromHex("AC06 800106 810103")).data, 0x7F49);
    EXPECT_EQ(RequireTlv(generated, 0x82), Bytes{3});
    // The answer is already wrapped in the object that deciphering expects and goes back
    // unchanged.
    const Bytes cryptogram = host.Chain("002A820A", EncodeTlv(0x80, message)).data;
    EXPECT_EQ(host.Chain("002A800A", cryptogram).data, EncodeTlv(0x80, message));
}

TEST(SimulatedQuarn, GeneratedEcKeysSignForOpenSsl)
{
    // The field sizes are 30, 28 and 66 bytes; 521 bits do not fill their last byte. The order of
    // secp224k1 is one byte longer than its field.
    for (const int name : {NID_X9_62_prime239v1, NID_secp224k1, NID_secp521r1}) {
        const Owned<EC_KEY, EC_KEY_free> judge(EC_KEY_new_by_curve_name(name));
        const EC_GROUP* group = EC_KEY_get0_group(judge.get());
        const BigNum p(BN_new());
        const BigNum a(BN_new());
        const BigNum b(BN_new());
        EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), nullptr);
        const size_t size = FromBigNum(p.get()).size();
        Bytes base(2 * size + 1);
        EC_POINT_point2oct(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_UNCOMPRESSED, base.data(),
                           base.size(), nullptr);
        // The coefficients a and b are padded to the field size, since a is zero on secp224k1 and
        // would otherwise be empty. The order keeps its own length.
        const Bytes curve = Join(EncodeTlv(0x90, FromBigNum(a.get(), size)), EncodeTlv(0x91, FromBigNum(b.get(), size)),
                                 EncodeTlv(0x92, FromBigNum(p.get())), EncodeTlv(0x93, base), FromHex("940101"),
                                 EncodeTlv(0x95, FromBigNum(EC_GROUP_get0_order(group))));
        const Host host;
        ASSERT_EQ(host.CreateKey("03843000A3", size, EncodeTlv(0xE1, curve)), sw::kOk);
        const Bytes point = RequireTlv(RequireTlv(host.Chain("00470000", FromHex("AC03 800111")).data, 0x7F49), 0x86);
        // The judge learns nothing but the public point, so a valid signature proves that the card
        // holds the matching private key.
        ASSERT_EQ(EC_KEY_oct2key(judge.get(), point.data(), point.size(), nullptr), 1);

        const Bytes hash = Digest("sha256", FromText("abc"));
        const Bytes signature = host.Chain("002A9E91", EncodeTlv(0x80, hash)).data;
        // ECDSA_verify returns -1 on errors, so the result is compared with 1 instead of being
        // taken as a truth value.
        EXPECT_EQ(ECDSA_verify(0, hash.data(), 32, signature.data(), static_cast<int>(signature.size()), judge.get()),
                  1);
        const auto verify = [&](ByteView claimed) {
            return host.Chain("002A0091", EncodeTlv(0x62, Join(EncodeTlv(0x9E, signature), EncodeTlv(0x80, claimed))))
                .status;
        };
        EXPECT_EQ(verify(hash), sw::kOk);
        EXPECT_EQ(verify(Reversed(hash)), 0x6300);
    }
}

} // namespace
} // namespace sim::quarn
