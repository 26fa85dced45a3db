/*
 * Compares the software block ciphers with libgcrypt and checks how they treat buffers, partial
 * blocks and unsuitable input. The first tests go through a session and the PKCS #11 calls, in one
 * piece and in several. The last one calls SWCryptoFactory directly with a mechanism and a list of
 * attributes, so a key can lack an attribute without having to exist as an object.
 */
#include "Software/SWCryptoFactory.h"
#include "SoftwareTest.h"
#include "Support/LogCapture.h"

#include <openssl/err.h>

namespace vk::test {
namespace {

using SoftwareCipher = SoftwareTest;

TEST_F(SoftwareCipher, AgreesWithLibgcryptInOnePieceAndInMany)
{
    const struct
    {
        CK_KEY_TYPE keyType;
        size_t keySize;
        CK_MECHANISM_TYPE ecb;
        CK_MECHANISM_TYPE cbc;
        int algorithm;
    } ciphers[] = {
        {CKK_DES2, 16, CKM_DES3_ECB, CKM_DES3_CBC, GCRY_CIPHER_3DES},
        {CKK_DES3, 24, CKM_DES3_ECB, CKM_DES3_CBC, GCRY_CIPHER_3DES},
        {CKK_AES, 16, CKM_AES_ECB, CKM_AES_CBC, GCRY_CIPHER_AES128},
        {CKK_AES, 24, CKM_AES_ECB, CKM_AES_CBC, GCRY_CIPHER_AES192},
        {CKK_AES, 32, CKM_AES_ECB, CKM_AES_CBC, GCRY_CIPHER_AES256},
    };
    // 160 is a multiple of both 8 and 16, so no cipher here is left with a partial block.
    const Bytes message = Noise(160);
    for (const auto& cipher : ciphers) {
        Bytes value = Noise(cipher.keySize);
        const CK_OBJECT_HANDLE key = session.Create(SecretKey(cipher.keyType, value));
        // The key object keeps its 16 bytes, but libgcrypt's Triple DES wants 24, so the first 8
        // are repeated as the third part.
        if (cipher.keyType == CKK_DES2)
            Append(value, Part(value, 0, 8));

        const auto check = [&](CK_MECHANISM_TYPE type, int mode, ByteView iv) {
            SCOPED_TRACE(testing::Message() << type << ", key " << cipher.keySize << ", IV " << iv.size());
            const Bytes expected = gcrypt::Encrypt(cipher.algorithm, mode, value, iv, message);
            // 0 stands for a single call. Parts of 7 are shorter than any block, and parts of 33
            // end one byte past a block, so the cipher has to carry input from call to call.
            for (const size_t partSize : {0, 7, 33}) {
                EXPECT_EQ(session.Encrypt({type, iv}, key, message, partSize), expected);
                EXPECT_EQ(session.Decrypt({type, iv}, key, expected, partSize), message);
            }
        };
        check(cipher.ecb, GCRY_CIPHER_MODE_ECB, {});
        check(cipher.cbc, GCRY_CIPHER_MODE_CBC, {});
        // The IV has the size of the block: 16 bytes for AES, 8 for Triple DES. The call before it
        // gives neither side an IV.
        check(cipher.cbc, GCRY_CIPHER_MODE_CBC, Counting(cipher.keyType == CKK_AES ? 16 : 8, 1));
    }
}

TEST_F(SoftwareCipher, WritesNothingBeyondTheBlocksThatItCompletes)
{
    const Bytes value = Noise(16);
    const Bytes plain = Noise(32);
    const Bytes encrypted = gcrypt::Encrypt(GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CBC, value, {}, plain);
    ASSERT_RV(CKR_OK, C_DecryptInit(session, Mechanism(CKM_AES_CBC).Get(), session.Create(SecretKey(CKK_AES, value))));

    Bytes out(48, 0xEE);
    // A length of zero is enough here, because 15 bytes complete no block and so there is nothing
    // to write.
    CK_ULONG length = 0;
    ASSERT_RV(CKR_OK, C_DecryptUpdate(session, Ptr(encrypted), 15, out.data(), &length));
    EXPECT_EQ(out, Bytes(48, 0xEE));

    // With the 15 bytes held back, 17 more complete two blocks, 32 bytes of output, and room for
    // 17 is too little. The refused call must neither write nor take in its input, since the same
    // bytes are given again. The repeat passes length as the refusal left it, holding the size
    // needed.
    length = 17;
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, C_DecryptUpdate(session, Ptr(encrypted) + 15, 17, out.data(), &length));
    EXPECT_EQ(out, Bytes(48, 0xEE));
    ASSERT_RV(CKR_OK, C_DecryptUpdate(session, Ptr(encrypted) + 15, 17, out.data(), &length));
    EXPECT_EQ(out, Concat({plain, Bytes(16, 0xEE)}));
}

TEST_F(SoftwareCipher, PartialBlockFailsAndLeavesTheHostsErrorQueueAsItWas)
{
    const CK_OBJECT_HANDLE key = session.Create(SecretKey(CKK_AES, Noise(16)));
    const LogCapture log;
    ERR_clear_error();
    // Stands for an error that the host program has not read yet. The failing encryption must
    // leave it in the queue and add none of its own, as the two reads at the end confirm.
    ERR_raise(ERR_LIB_USER, 42);

    // 17 bytes are one block and one byte over, and without padding the last byte cannot be
    // encrypted.
    EXPECT_FAILS(CKR_FUNCTION_FAILED, session.Encrypt(CKM_AES_ECB, key, Noise(17)));

    EXPECT_THAT(log.Text(), testing::HasSubstr("wrong final block length"));
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 42);
    EXPECT_EQ(ERR_get_error(), 0u);
}

TEST_F(SoftwareCipher, UnsuitableKeysAndParametersAreRefused)
{
    const Template aes = SecretKey(CKK_AES, Noise(16));
    const Template des = SecretKey(CKK_DES3, Noise(24));
    const Template gost = GostKey(Noise(32));
    // Each row departs from a usable pair in one respect, so the result names that fault: a
    // missing attribute, a key of another type, a wrong key size or a wrong parameter. AES with 20
    // bytes fails on the size, for instance, and AES-CBC with an IV of 8 bytes on the parameter.
    // ECB takes no IV, so even one of the block's size is refused.
    const struct
    {
        Mechanism mechanism;
        Template key;
        CK_RV result;
    } cases[] = {
        {CKM_DES_CBC, des, CKR_MECHANISM_INVALID},
        {CKM_AES_ECB, aes.Without(CKA_VALUE), CKR_KEY_TYPE_INCONSISTENT},
        {CKM_AES_ECB, aes.Without(CKA_KEY_TYPE), CKR_ATTRIBUTE_TYPE_INVALID},
        {CKM_AES_ECB, des, CKR_KEY_TYPE_INCONSISTENT},
        {CKM_DES3_ECB, aes, CKR_KEY_TYPE_INCONSISTENT},
        {CKM_GOST28147, aes, CKR_KEY_TYPE_INCONSISTENT},
        {CKM_AES_ECB, SecretKey(CKK_AES, Noise(20)), CKR_KEY_SIZE_RANGE},
        {CKM_DES3_CBC, SecretKey(CKK_DES3, Noise(16)), CKR_KEY_SIZE_RANGE},
        {CKM_DES3_CBC, SecretKey(CKK_DES2, Noise(24)), CKR_KEY_SIZE_RANGE},
        {CKM_GOST28147, GostKey(Noise(31)), CKR_KEY_SIZE_RANGE},
        {CKM_GOST28147, gost.Without(CKA_GOST28147_PARAMS), CKR_ATTRIBUTE_TYPE_INVALID},
        {{CKM_AES_CBC, Noise(8)}, aes, CKR_MECHANISM_PARAM_INVALID},
        {{CKM_AES_ECB, Noise(16)}, aes, CKR_MECHANISM_PARAM_INVALID},
        {{CKM_DES3_CBC, Noise(16)}, des, CKR_MECHANISM_PARAM_INVALID},
        {{CKM_DES3_ECB, Noise(8)}, des, CKR_MECHANISM_PARAM_INVALID},
        {{CKM_GOST28147, Noise(7)}, gost, CKR_MECHANISM_PARAM_INVALID},
        {{CKM_GOST28147_ECB, Noise(8)}, gost, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const auto& row : cases)
        EXPECT_FAILS(row.result, SWCryptoFactory::Create(row.mechanism, row.key.ToList(), true)) << &row - cases;
    // A null pointer that claims 16 bytes has the right length for an IV, so the pointer has to be
    // checked as well.
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, SWCryptoFactory::Create({CKM_AES_CBC, nullptr, 16}, aes.ToList(), true));
}

} // namespace
} // namespace vk::test
