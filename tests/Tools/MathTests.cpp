/*
 * Checks big-number arithmetic, point decompression and the owning wrappers around OpenSSL
 * objects. Small operands give results that can be worked out by hand, while decompression is
 * compared with OpenSSL's own on P-256. Results come back as big-endian bytes without leading
 * zeros, so zero is an empty string.
 */
#include "Support/Expect.h"
#include "Support/Hex.h"
#include "Tools/Math.h"
#include "Tools/OpenSSLWrappers.h"

namespace vk::test {
namespace {

TEST(Math, ResultsAreMinimalBigEndian)
{
    EXPECT_EQ(BnModExp("02"_hex, "0A"_hex, "03 E8"_hex), Hex("18"));
    // The order is base, modulus, second base, shared exponent: 5^6 mod 23 = 8 and 19^6 mod 23 =
    // 2. The next line does the same with an even modulus: 2^10 mod 1000 = 24 and 3^10 mod 1000 =
    // 49.
    EXPECT_EQ(BnModExpPair("05"_hex, "17"_hex, "13"_hex, "06"_hex), std::pair(Hex("08"), Hex("02")));
    EXPECT_EQ(BnModExpPair("02"_hex, "03 E8"_hex, "03"_hex, "0A"_hex), std::pair(Hex("18"), Hex("31")));
    EXPECT_EQ(BnModInverse("03"_hex, "07"_hex), Hex("05"));
    EXPECT_EQ(BnMod("01 01"_hex, "0A"_hex), Hex("07"));
    EXPECT_EQ(BnSub("00 01 00"_hex, "01"_hex), Hex("FF"));
    EXPECT_EQ(BnSub("05"_hex, "05"_hex), Bytes());
}

TEST(Math, ImpossibleCalculationsFailAndLeaveTheHostsErrorQueueAsItWas)
{
    ERR_clear_error();
    // A marker left by the host. After the failures below it must be the first error in the queue
    // and also the last, so they may neither clear the queue nor add to it.
    ERR_raise(ERR_LIB_USER, 42);
    EXPECT_EQ(BnModExp("02"_hex, "03"_hex, "00"_hex), std::nullopt);
    EXPECT_FAILS(CKR_FUNCTION_FAILED, BnModExpPair("02"_hex, "00"_hex, "03"_hex, "05"_hex));
    EXPECT_FAILS(CKR_FUNCTION_FAILED, BnModInverse("02"_hex, "04"_hex));
    EXPECT_FAILS(CKR_FUNCTION_FAILED, BnMod("02"_hex, "00"_hex));
    EXPECT_FAILS(CKR_FUNCTION_FAILED, BnDecompressPoint("00"_hex, "03"_hex, "07"_hex, "02 00"_hex));
    EXPECT_FAILS(CKR_HOST_MEMORY, BnSub({}, "01"_hex));
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 42);
    EXPECT_EQ(ERR_get_error(), 0U);
}

TEST(Math, PointsDecompressAsOpenSSLDoes)
{
    const OpenSSLWrapper group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    const BigNumber p, a, b;
    ASSERT_TRUE(EC_GROUP_get_curve(group.Get(), p.Get(), a.Get(), b.Get(), nullptr));

    int offCurve = 0, leadingZeros = 0;
    for (size_t i = 0; i < 2 * 300; ++i) {
        const Bytes compressed = Concat({i % 2 ? "03"_hex : "02"_hex, Bytes(30), BigEndian16(i / 2)});
        const auto decompress = [&] { return BnDecompressPoint(a.ToBytes(), b.ToBytes(), p.ToBytes(), compressed); };

        const OpenSSLWrapper point(EC_POINT_new(group.Get()));
        if (!EC_POINT_oct2point(group.Get(), point.Get(), compressed.data(), compressed.size(), nullptr)) {
            EXPECT_FAILS(CKR_FUNCTION_FAILED, decompress());
            ++offCurve;
            continue;
        }
        Bytes expected(65);
        EC_POINT_point2oct(group.Get(), point.Get(), POINT_CONVERSION_UNCOMPRESSED, expected.data(), 65, nullptr);
        EXPECT_EQ(decompress(), expected);
        // Byte 33 is the first of y, after the 04 and 32 bytes of x. A zero there checks that y is
        // padded to full width although the arithmetic yields minimal numbers.
        leadingZeros += expected[33] == 0;
    }
    EXPECT_GT(offCurve, 0);
    EXPECT_GT(leadingZeros, 0);
}

TEST(Math, PointOnTheAxisHasNoOddForm)
{
    // y^2 = x^3 + x over the prime 23.
    EXPECT_EQ(BnDecompressPoint("01"_hex, "00"_hex, "17"_hex, "02 00"_hex), Hex("04 00 00"));
    // At x = 0 the only root is y = 0, which is even. Negating it gives 0 again, so a request for
    // the odd root has no answer.
    EXPECT_FAILS(CKR_FUNCTION_FAILED, BnDecompressPoint("01"_hex, "00"_hex, "17"_hex, "03 00"_hex));
}

TEST(BigNumber, ConvertsInEitherByteOrder)
{
    const BigNumber number("01 02 00"_hex, true);
    EXPECT_EQ(BN_get_word(number.Get()), 0x0201U);
    EXPECT_EQ(number.ToBytes(), Hex("02 01"));
    EXPECT_EQ(number.ToBytes(true), Hex("01 02"));
}

TEST(OpenSSLWrapper, ReleasesItsObjectOnce)
{
    const auto countRelease = [](int* count) { ++*count; };
    int moved = 0, givenUp = 0;
    {
        OpenSSLWrapper first(&moved, countRelease);
        const OpenSSLWrapper second = std::move(first);
        OpenSSLWrapper third(&givenUp, countRelease);
        third.Release();
        EXPECT_FAILS(CKR_HOST_MEMORY, third.Get());
    }
    // One release for two wrappers: the moved-from one no longer owns the object. Release() hands
    // ownership back without running the deleter, so the other count stays 0.
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(givenUp, 0);
    EXPECT_FAILS(CKR_HOST_MEMORY, OpenSSLWrapper<BIO>(nullptr));
}

} // namespace
} // namespace vk::test
