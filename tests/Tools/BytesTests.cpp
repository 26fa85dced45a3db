#include "Support/Expect.h"
#include "Support/Hex.h"
#include "Tools/ByteReader.h"

namespace vk::test {
namespace {

TEST(Bytes, ComparisonsTellLengthAndEveryByte)
{
    for (const auto equal : {Equal, EqualInConstantTime}) {
        EXPECT_TRUE(equal("01 02"_hex, Bytes{1, 2}));
        EXPECT_TRUE(equal({}, {}));
        EXPECT_FALSE(equal("01 02"_hex, "01 03"_hex));
        EXPECT_FALSE(equal("01"_hex, "01 02"_hex));
        EXPECT_FALSE(equal("01 02"_hex, "01"_hex));
    }
}

TEST(Bytes, NumbersAreWrittenInTheOrderAskedFor)
{
    EXPECT_EQ(
        Concat({BigEndian16(0x0102), {}, LittleEndian16(0x0304), BigEndian32(0x85060708), LittleEndian32(0x890A0B0C)}),
        Hex("0102 0403 85060708 0C0B0A89"));
}

TEST(Bytes, CopyNeverOverrunsItsTarget)
{
    Bytes target(2);
    EXPECT_FAILS(CKR_GENERAL_ERROR, CopyTo(target, "01 02 03"_hex));
    EXPECT_EQ(CopyTo(target, "07"_hex), 1U);
    EXPECT_EQ(target, Hex("07 00"));
}

TEST(ByteReader, ReadsNumbersInEitherOrder)
{
    ByteReader reader("81 02 03 84 85 06 07 08 09 0A 0B 8C FF 0D 0E"_hex, CKR_DEVICE_ERROR);
    EXPECT_EQ(reader.PeekByte(), 0x81);
    EXPECT_EQ(reader.ReadBigEndian16(), 0x8102);
    EXPECT_EQ(reader.ReadLittleEndian16(), 0x8403);
    EXPECT_EQ(reader.ReadBigEndian32(), 0x85060708U);
    EXPECT_EQ(reader.ReadLittleEndian32(), 0x8C0B0A09U);
    EXPECT_EQ(ToBytes(reader.Skip(1).ReadRest()), Hex("0D 0E"));
    EXPECT_TRUE(reader.AtEnd());
}

TEST(ByteReader, ShortInputFailsWithTheReadersCode)
{
    ByteReader reader("01"_hex, CKR_DEVICE_ERROR);
    EXPECT_FAILS(CKR_DEVICE_ERROR, reader.ReadBigEndian16());
    EXPECT_FAILS(CKR_DEVICE_ERROR, reader.Skip(SIZE_MAX));
    EXPECT_EQ(reader.ReadByte(), 1);
    EXPECT_FAILS(CKR_DEVICE_ERROR, reader.PeekByte());
}

} // namespace
} // namespace vk::test
