/*
 * Checks the software digests and the SHA-1 mask generator against libgcrypt and OpenSSL as
 * independent references. Digests are reached by two routes, PKCS #11 calls on a session and
 * SWDigestFactory directly, and both have to give the same answers and the same refusals. The last
 * test turns a digest back into the hash state that produced it and searches memory for that
 * state, so there the order of the calls matters.
 */
#include "Software/GostR3411.h"
#include "Software/SWDigestFactory.h"
#include "SoftwareTest.h"
#include "Support/MemoryScan.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <bit>

namespace vk::test {
namespace {

using SoftwareDigest = SoftwareTest;

TEST_F(SoftwareDigest, AgreesWithLibgcryptInOnePieceAndInMany)
{
    const std::pair<CK_MECHANISM_TYPE, int> digests[] = {
        {CKM_MD5, GCRY_MD_MD5},       {CKM_SHA_1, GCRY_MD_SHA1},    {CKM_SHA256, GCRY_MD_SHA256},
        {CKM_SHA384, GCRY_MD_SHA384}, {CKM_SHA512, GCRY_MD_SHA512}, {CKM_GOSTR3411, GCRY_MD_GOSTR3411_CP},
    };
    // Neither 64 nor 128 divides 1000, so the last block is a partial one: SHA-256 has 40 bytes
    // left after 15 blocks.
    const Bytes message = Noise(1000);
    for (const auto& [type, algorithm] : digests) {
        SCOPED_TRACE(type);
        const Bytes expected = gcrypt::Digest(algorithm, message);
        EXPECT_EQ(session.Digest(type, message), expected);
        // With pieces of 37 bytes the first cut on a 64-byte boundary would come at 37 * 64 =
        // 2368, past the end, so pieces after the first start inside a block.
        EXPECT_EQ(session.Digest(type, message, 37), expected);
        EXPECT_EQ(SWDigestFactory::GetDigestSize(type), expected.size());
        EXPECT_EQ(Token().MechanismInfo(type).flags, CKF_DIGEST);
    }
}

TEST_F(SoftwareDigest, EmptyMessageHasItsPublishedDigest)
{
    EXPECT_EQ(SWDigestFactory::Digest(Mechanism(CKM_SHA_1), {}), Hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));

    // A digest begun and ended with nothing between, as a CMS signature over empty content makes it.
    const Bytes gost = gcrypt::Digest(GCRY_MD_GOSTR3411_CP, {});
    EXPECT_EQ(SWDigestFactory::Digest(Mechanism(CKM_GOSTR3411), {}), gost);
    ASSERT_RV(CKR_OK, C_DigestInit(session, Mechanism(CKM_GOSTR3411).Get()));
    Bytes digest(32);
    CK_ULONG length = Len(digest);
    EXPECT_RV(CKR_OK, C_DigestFinal(session, digest.data(), &length));
    EXPECT_EQ(digest, gost);

    // The step function stands on its own: with the standard's test S-box it gives that set's digest.
    EXPECT_EQ(GostR3411::DigestOfEmptyMessage(kGostR3411SBoxTest), gcrypt::Digest(GCRY_MD_GOSTR3411_94, {}));
}

TEST_F(SoftwareDigest, OtherDigestsAreRefused)
{
    constexpr CK_MECHANISM_TYPE kSha224 = 0x255;
    EXPECT_FAILS(CKR_MECHANISM_INVALID, session.Digest(kSha224, Text("abc")));
    EXPECT_FAILS(CKR_MECHANISM_INVALID, SWDigestFactory::GetDigestSize(kSha224));
}

TEST_F(SoftwareDigest, MaskGenerationAgreesWithOpenSSL)
{
    const Bytes seed = Noise(20);
    // SHA-1 gives the mask 20 bytes at a time: 1 and 25 cut a block short, 20 and 40 end on one,
    // and 6000 takes 300 blocks, so the block counter has to carry out of its lowest byte.
    for (const size_t length : {1, 20, 25, 40, 6000}) {
        Bytes expected(length);
        ASSERT_EQ(PKCS1_MGF1(expected.data(), static_cast<long>(length), seed.data(), 20, EVP_sha1()), 0);
        Bytes mask(length);
        SWDigestFactory::MGF1(Mechanism(CKM_SHA_1), seed, mask);
        EXPECT_EQ(mask, expected) << length;
    }
}

// The last state of SHA-1 and SHA-2 is their digest, in words that the digest gives big-endian.
Bytes StateOf(ByteView digest, size_t wordSize)
{
    // With 4-byte words on a little-endian host, 01 02 03 04 becomes 04 03 02 01; a big-endian
    // host gets the digest unchanged. The size must be a multiple of wordSize, or the last
    // reversal would run past the end.
    Bytes state = ToBytes(digest);
    for (size_t offset = 0; std::endian::native == std::endian::little && offset < state.size(); offset += wordSize)
        std::reverse(state.begin() + static_cast<ptrdiff_t>(offset),
                     state.begin() + static_cast<ptrdiff_t>(offset + wordSize));
    return state;
}

// PINs, key blocks and masks are digested, and a context kept for the next digest must not keep them too.
TEST_F(SoftwareDigest, NothingOfASecretOutlivesItsDigest)
{
    const struct
    {
        CK_MECHANISM_TYPE type;
        int algorithm;
        size_t wordSize;
    } digests[] = {{CKM_SHA_1, GCRY_MD_SHA1, 4}, {CKM_SHA256, GCRY_MD_SHA256, 4}, {CKM_SHA512, GCRY_MD_SHA512, 8}};
    const std::pair<const char*, std::function<Bytes(CK_MECHANISM_TYPE, ByteView)>> paths[] = {
        {"an application's, in a session that then closes",
         [](CK_MECHANISM_TYPE type, ByteView secret) {
             Session own;
             return own.Digest(type, secret);
         }},
        {"the module's own",
         [](CK_MECHANISM_TYPE type, ByteView secret) { return SWDigestFactory::Digest(Mechanism(type), secret); }}};
    for (const auto& test : digests) {
        for (const auto& [path, digestOf] : paths) {
            SCOPED_TRACE(path);
            SCOPED_TRACE(test.type);
            // A new secret for each pass, so that a state found in memory can't be a remnant of an
            // earlier pass.
            Bytes secret(24);
            ASSERT_EQ(RAND_bytes(secret.data(), static_cast<int>(secret.size())), 1);
            const Bytes digest = digestOf(test.type, secret);
            // The search comes before libgcrypt digests the same secret, because that computation
            // goes through the very state being looked for.
            EXPECT_EQ(CountInMemory(StateOf(digest, test.wordSize)), 0U);
            EXPECT_EQ(digest, gcrypt::Digest(test.algorithm, secret));
        }
    }
}

} // namespace
} // namespace vk::test
