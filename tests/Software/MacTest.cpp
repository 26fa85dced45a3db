/*
 * Checks the software MACs from two sides: through a session, where results are compared with
 * libgcrypt's, and at the signature factory, where unfit keys and parameters must be refused. The
 * agreement tests hand a mechanism, a key handle and the expected bytes to one helper, which
 * signs, verifies and then spoils the value. Messages and keys come from Noise, which depends on
 * the size alone, so two calls with one size give the same bytes.
 */
#include "Software/SWSignatureFactory.h"
#include "SoftwareTest.h"

namespace vk::test {
namespace {

class SoftwareMac : public SoftwareTest
{
protected:
    // Takes `expected` by value because the later steps damage it. Size 0 signs in a single call.
    // Size 13 goes through updates and divides no cipher or digest block evenly, so the parts
    // cross block boundaries: 300 bytes become 23 parts of 13 and one of 1.
    void ExpectMac(const Mechanism& mechanism, CK_OBJECT_HANDLE key, ByteView message, Bytes expected)
    {
        SCOPED_TRACE(testing::Message() << mechanism.Get()->mechanism << " over " << message.size() << " bytes");
        for (const size_t partSize : {0, 13}) {
            EXPECT_EQ(session.Sign(mechanism, key, message, partSize), expected);
            EXPECT_FAILS(CKR_OK, session.Verify(mechanism, key, message, expected, partSize));
        }
        // The order matters: flipping a bit keeps the length right, so the refusal concerns the
        // value. The extra byte then makes the length wrong, which has its own result code.
        expected.back() ^= 1;
        EXPECT_FAILS(CKR_SIGNATURE_INVALID, session.Verify(mechanism, key, message, expected));
        expected.push_back(0);
        EXPECT_FAILS(CKR_SIGNATURE_LEN_RANGE, session.Verify(mechanism, key, message, expected));
    }
};

// Pads as PKCS#7 does, encrypts in CBC mode without an IV and keeps the last `size` bytes. With
// blocks of 16, a message of 10001 bytes gets 15 bytes of 15. One of 16 bytes gets a whole further
// block, since the padding is never empty.
Bytes TailOfPaddedCbc(int algorithm, ByteView key, Bytes message, size_t size)
{
    const size_t blockSize = gcry_cipher_get_algo_blklen(algorithm);
    const size_t padding = blockSize - message.size() % blockSize;
    message.insert(message.end(), padding, static_cast<uint8_t>(padding));
    return Part(gcrypt::Encrypt(algorithm, GCRY_CIPHER_MODE_CBC, key, {}, message), message.size() - size, size);
}

TEST_F(SoftwareMac, CbcMacIsTheTailOfThePaddedCiphertext)
{
    const Bytes value = Noise(24);
    const CK_OBJECT_HANDLE des = session.Create(SecretKey(CKK_DES3, value));
    const CK_OBJECT_HANDLE aes = session.Create(SecretKey(CKK_AES, value));
    // A general mechanism with parameter 0 gives half a block: 4 bytes for DES3 and 8 for AES.
    // Other values are the length itself, up to the whole block.
    const struct
    {
        Mechanism mechanism;
        CK_OBJECT_HANDLE key;
        size_t size;
    } macs[] = {
        {CKM_DES3_MAC, des, 8},
        {{CKM_DES3_MAC_GENERAL, CK_ULONG{0}}, des, 4},
        {{CKM_DES3_MAC_GENERAL, CK_ULONG{3}}, des, 3},
        {CKM_AES_MAC, aes, 8},
        {{CKM_AES_MAC_GENERAL, CK_ULONG{0}}, aes, 8},
        {{CKM_AES_MAC_GENERAL, CK_ULONG{16}}, aes, 16},
    };
    for (const auto& mac : macs) {
        // One 24-byte value serves as both a triple DES and an AES-192 key, so the handle decides
        // which cipher libgcrypt runs.
        const int algorithm = mac.key == des ? GCRY_CIPHER_3DES : GCRY_CIPHER_AES192;
        for (const size_t length : {1, 16, 10001})
            ExpectMac(mac.mechanism, mac.key, Noise(length),
                      TailOfPaddedCbc(algorithm, value, Noise(length), mac.size));
    }

    // Nothing is fed in between Init and SignFinal, so the MAC covers a single block of padding,
    // eight bytes of 8.
    const auto ofNothing = SWSignatureFactory::Create(Mechanism(CKM_DES3_MAC), SecretKey(CKK_DES3, value).ToList());
    ofNothing->Init();
    EXPECT_EQ(ofNothing->SignFinal(), TailOfPaddedCbc(GCRY_CIPHER_3DES, value, {}, 8));
}

TEST_F(SoftwareMac, HmacAgreesWithLibgcrypt)
{
    const std::pair<CK_MECHANISM_TYPE, int> macs[] = {
        {CKM_MD5_HMAC, GCRY_MAC_HMAC_MD5},       {CKM_SHA_1_HMAC, GCRY_MAC_HMAC_SHA1},
        {CKM_SHA256_HMAC, GCRY_MAC_HMAC_SHA256}, {CKM_SHA384_HMAC, GCRY_MAC_HMAC_SHA384},
        {CKM_SHA512_HMAC, GCRY_MAC_HMAC_SHA512},
    };
    const Bytes message = Noise(300);
    // Keys shorter than a block, of one block of each digest, and longer than every block, which are hashed first.
    for (const Bytes& value : {Noise(5), Noise(64), Noise(128), Noise(131)}) {
        const CK_OBJECT_HANDLE key = session.Create(SecretKey(CKK_GENERIC_SECRET, value));
        for (const auto& [type, algorithm] : macs)
            ExpectMac(type, key, message, gcrypt::Mac(algorithm, value, message));
    }
}

// Runs without an IV and with one of eight bytes. The mechanism yields the first four bytes of
// libgcrypt's eight-byte state. The S-box named here must match the parameter set that GostKey
// gives the key, or the results would differ.
TEST_F(SoftwareMac, GostMacStartsFromItsParameter)
{
    const Bytes value = Noise(32);
    const Bytes message = Noise(100);
    const CK_OBJECT_HANDLE key = session.Create(GostKey(value));
    for (const Bytes& iv : {Bytes(), Noise(8)}) {
        ExpectMac({CKM_GOST28147_MAC, iv}, key, message,
                  Part(gcrypt::Mac(GCRY_MAC_GOST28147_IMIT, value, message, iv, "1.2.643.2.2.31.1"), 0, 4));
    }
}

TEST_F(SoftwareMac, UnsuitableKeysAndParametersAreRefused)
{
    const Template aes = SecretKey(CKK_AES, Noise(16));
    const Template generic = SecretKey(CKK_GENERIC_SECRET, Noise(16));
    // The refusals come from Create itself, before Init or any data. The lengths show the limits:
    // 17 is one more than an AES block, and two bytes are too few for a CK_ULONG.
    const struct
    {
        Mechanism mechanism;
        Template key;
        CK_RV result;
    } cases[] = {
        {CKM_SHA256_HMAC_GENERAL, generic, CKR_MECHANISM_INVALID},
        {CKM_SHA256_HMAC, aes, CKR_KEY_TYPE_INCONSISTENT},
        {CKM_SHA256_HMAC, generic.With({{CKA_CLASS, CKO_PRIVATE_KEY}}), CKR_KEY_TYPE_INCONSISTENT},
        {CKM_SHA256_HMAC, generic.With({{CKA_VALUE, Bytes()}}), CKR_KEY_TYPE_INCONSISTENT},
        // Like a key that a card keeps to itself: it does not fit.
        {CKM_SHA256_HMAC, generic.Without(CKA_VALUE), CKR_KEY_TYPE_INCONSISTENT},
        {CKM_DES3_MAC, SecretKey(CKK_DES2, Noise(16)), CKR_KEY_TYPE_INCONSISTENT},
        {CKM_AES_MAC_GENERAL, aes, CKR_MECHANISM_PARAM_INVALID},
        {{CKM_AES_MAC_GENERAL, CK_ULONG{17}}, aes, CKR_MECHANISM_PARAM_INVALID},
        {{CKM_AES_MAC_GENERAL, Hex("08 00")}, aes, CKR_MECHANISM_PARAM_INVALID},
        {{CKM_GOST28147_MAC, Noise(4)}, GostKey(Noise(32)), CKR_MECHANISM_PARAM_INVALID},
        {CKM_GOST28147_MAC, GostKey(Noise(16)), CKR_KEY_SIZE_RANGE},
    };
    for (const auto& row : cases)
        EXPECT_FAILS(row.result, SWSignatureFactory::Create(row.mechanism, row.key.ToList())) << &row - cases;
}

} // namespace
} // namespace vk::test
