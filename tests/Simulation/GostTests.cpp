/*
 * Checks the simulated GOST functions against a published vector, against OpenSSL's GOST engine
 * and against each other. Keys and hashes are mostly random, so the tests compare relations
 * between functions rather than fixed results. The key transport test joins agreement,
 * diversification and unwrapping into one path and feeds it with a message made by the engine. The
 * last test covers input of unsuitable length, which must end in an exception.
 */
#include "sim/Gost.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace sim::gost {
namespace {

TEST(SimulatedGost, CipherMeetsTheVectorOfRfc8891)
{
    // Magma is GOST 28147-89 with the S-box Z, the key's words and the block in the opposite byte order.
    const Bytes key = FromHex("CCDDEEFF 8899AABB 44556677 00112233 F3F2F1F0 F7F6F5F4 FBFAF9F8 FFFEFDFC");
    const Bytes plain = Reversed(FromHex("FEDCBA9876543210"));
    const Bytes encrypted = Reversed(FromHex("4EE901E5C2D8CA3D"));
    EXPECT_EQ(EncryptEcb(SBox::Z, key, plain), encrypted);
    EXPECT_EQ(DecryptEcb(SBox::Z, key, encrypted), plain);
    // Encrypting zeros in CFB mode yields the encrypted IV itself, so the same vector serves here
    // with the block as IV.
    EXPECT_EQ(EncryptCfb(SBox::Z, key, plain, Bytes(8)), encrypted);
}

TEST(SimulatedGost, UnwrappingNoticesEveryChangedByte)
{
    const Bytes kek = Random(kKeySize);
    const Bytes key = Random(kKeySize);
    const Bytes wrapped = WrapKey(SBox::Z, kek, FromHex("0102030405060708"), key);
    EXPECT_EQ(UnwrapKey(SBox::Z, kek, wrapped), key);
    // The loop also covers the eight leading UKM bytes, not just the encrypted key and its MAC.
    for (size_t i = 0; i < wrapped.size(); ++i) {
        Bytes changed = wrapped;
        changed[i] ^= 1;
        EXPECT_FALSE(UnwrapKey(SBox::Z, kek, changed)) << i;
    }
}

TEST(SimulatedGost, SignaturesVerifyOnEveryCurveAndOnlyForTheirHash)
{
    for (const Curve curve : {Curve::A, Curve::B, Curve::C}) {
        const KeyPair pair = MakeKeyPair(curve);
        const Bytes hash = Random(kHashSize);
        // The second is computed without the engine, and so pins the byte orders.
        for (const Bytes& signature :
             {Sign(curve, pair.secret, hash), SignWithNonce(curve, pair.secret, hash, Random(kKeySize))}) {
            EXPECT_TRUE(Verify(curve, pair.point, hash, signature));
            EXPECT_FALSE(Verify(curve, pair.point, Reversed(hash), signature));
        }
        // A zero signature has r = s = 0, and GOST demands that both lie above zero.
        EXPECT_FALSE(Verify(curve, pair.point, hash, Bytes(kSignatureSize)));
        // Exchanging x and y takes a random point off the curve, which catches halves in the wrong
        // order.
        EXPECT_FALSE(IsOnCurve(curve, SwapHalves(pair.point)));
    }
}

TEST(SimulatedGost, AgreementIsTheDigestOfTheSharedPoint)
{
    const KeyPair own = MakeKeyPair(Curve::A);
    const KeyPair peer = MakeKeyPair(Curve::A);
    const Bytes ukm = FromHex("1D80603C8544C727");
    // Computes the shared point from the peer's side, while Agree below works from the own side;
    // both must meet. The UKM is reversed for use as a factor, and each coordinate is reversed on
    // its own before hashing.
    const Bytes shared = ReverseHalves(Multiply(Curve::A, Multiply(Curve::A, own.point, peer.secret), Reversed(ukm)));
    EXPECT_EQ(Agree(Curve::A, Edition::R2001, own.secret, peer.point, ukm), Digest(kDigest94, shared));
    EXPECT_EQ(Agree(Curve::A, Edition::R2012, own.secret, peer.point, ukm), Digest(kDigest256, shared));
}

TEST(SimulatedGost, AgreementDiversificationAndMacOpenTheEnginesKeyTransport)
{
    const KeyPair recipient = MakeKeyPair(Curve::A);
    // A DER public key put together by hand: the bit string's 43 is one byte for unused bits, two
    // for 04 40 and 64 for the point. The outer 63 is 30 bytes of algorithm and 69 of bit string.
    const Bytes info = Join(FromHex("3063 301C 0606 2A8503020213 3012 0607 2A850302022301 0607 2A850302021E01"),
                            FromHex("0343 00 0440"), ReverseHalves(recipient.point));
    // d2i_PUBKEY moves the pointer it is given, hence a separate one.
    const uint8_t* next = info.data();
    const Key publicKey(Check(d2i_PUBKEY(nullptr, &next, static_cast<long>(info.size()))));
    const KeyContext context(Check(EVP_PKEY_CTX_new(publicKey.get(), GostEngine())));
    Check(EVP_PKEY_encrypt_init(context.get()));
    const Bytes key = Random(kKeySize);
    // Larger than the message needs. The zeros left behind it do no harm, since TakeTlv below
    // reads just the first object.
    Bytes transport(256);
    size_t size = transport.size();
    Check(EVP_PKEY_encrypt(context.get(), transport.data(), &size, key.data(), key.size()));

    const Bytes contents = Cursor(transport).TakeTlv().value;
    const std::vector<Tlv> encrypted = ParseTlvs(RequireTlv(contents, 0x30));
    const Bytes parameters = RequireTlv(contents, 0xA0);
    const Bytes ukm = RequireTlv(parameters, 0x04);
    // The sender's one-time public key ends with its point, whose coordinates the engine writes in
    // the opposite byte order.
    const Bytes sender = ReverseHalves(ByteView(RequireTlv(parameters, 0xA0)).last(kPointSize));
    const Bytes kek = Diversify(SBox::A, Agree(Curve::A, Edition::R2001, recipient.secret, sender, ukm), ukm);
    // UnwrapKey expects UKM, encrypted key and MAC in one piece, in the order WrapKey returns
    // them.
    EXPECT_EQ(UnwrapKey(SBox::A, kek, Join(ukm, encrypted.at(0).value, encrypted.at(1).value)), key);
}

TEST(SimulatedGost, LengthsThatWouldAbortTheEngineAreRefused)
{
    // The refusal has to come before the engine is called, as an abort there would end the whole
    // test program.
    const KeyPair pair = MakeKeyPair(Curve::A);
    EXPECT_THROW(Sign(Curve::A, pair.secret, Bytes(20)), Refusal);
    EXPECT_THROW(Verify(Curve::A, pair.point, Bytes(20), Bytes(kSignatureSize)), Refusal);
    EXPECT_THROW(Agree(Curve::A, Edition::R2001, pair.secret, pair.point, Bytes(16, 1)), Refusal);
}

} // namespace
} // namespace sim::gost
