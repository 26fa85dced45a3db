/*
 * Exercises helpers for compression, typed access to caller-supplied buffers, number padding,
 * random bytes and XOR. Hex and Text build the inputs, and EXPECT_FAILS names the CKR code that a
 * refusal must give. Where a test inspects log lines, its LogCapture is created before the calls
 * that write them.
 */
#include "Support/Expect.h"
#include "Support/Hex.h"
#include "Support/LogCapture.h"
#include "Tools/CompressionWrapper.h"

#include <set>

namespace vk::test {
namespace {

using CompressionWrapper::Compress;
using CompressionWrapper::Decompress;

constexpr std::string_view kZlibStream = "789C0B4BCDC9CE2F520843A6004EDD079A";

TEST(Compression, ReadsAPlainZlibStream)
{
    EXPECT_EQ(Decompress(Hex(kZlibStream)), Text("Velkor Velkor Velkor"));
}

TEST(Compression, ValuesComeBackHoweverWellTheyCompress)
{
    const Bytes zeros(1'000'000);
    EXPECT_LT(Compress(zeros).size(), zeros.size() / 900);
    for (const Bytes& value : {Hex("00"), Counting(256), zeros})
        EXPECT_TRUE(Decompress(Compress(value)) == value) << value.size();
}

TEST(Compression, DamagedOrEmptyInputIsRefused)
{
    const LogCapture log;
    Bytes stream = Hex(kZlibStream);
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Decompress(ByteView(stream).first(8)));
    // The last four bytes of a zlib stream are its Adler-32 checksum. Flipping a bit there leaves
    // the compressed data intact, so the final check is what fails, with zlib's Z_DATA_ERROR, -3.
    stream.back() ^= 1;
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Decompress(stream));
    EXPECT_TRUE(log.Contains(": failed to decompress -3 \n"));
    EXPECT_FAILS(CKR_GENERAL_ERROR, Compress({}));
    EXPECT_FAILS(CKR_GENERAL_ERROR, Decompress({}));
}

TEST(ControlData, InputMustHaveItsExactSizeButNoAlignment)
{
    const Bytes data = Hex("FF 01 02 03 04 FF");
    CK_ULONG length = 4;
    EXPECT_EQ(GetInputData<uint32_t>(&data[1], &length), 0x04030201U);
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, GetInputData<uint32_t>(nullptr, &length));
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, GetInputData<uint32_t>(&data[1], nullptr));
    for (CK_ULONG wrong : {3, 5})
        EXPECT_FAILS(CKR_DATA_LEN_RANGE, GetInputData<uint32_t>(&data[1], &wrong));
}

TEST(ControlData, OutputAlwaysReportsItsSize)
{
    Bytes data(6);
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, GetOutputData<uint32_t>(&data[1], nullptr));

    // Whatever length comes in (0, 3, 4 or 5), it must be 4 afterwards, even when the call fails.
    // A null buffer is a size query: it gives a false result and no error.
    CK_ULONG asked = 0, tooShort = 3, exact = 4, ample = 5;
    EXPECT_FALSE(GetOutputData<uint32_t>(nullptr, &asked));
    EXPECT_FAILS(CKR_BUFFER_TOO_SMALL, GetOutputData<uint32_t>(&data[1], &tooShort));
    EXPECT_TRUE(GetOutputData<uint32_t>(&data[1], &exact));
    GetOutputData<uint32_t>(&data[1], &ample).Write(0x04030201);

    EXPECT_THAT((std::array{asked, tooShort, exact, ample}), testing::Each(4U));
    EXPECT_EQ(data, Hex("00 01 02 03 04 00"));
}

TEST(NormalizeLength, NeverChangesOrLogsTheNumber)
{
    const LogCapture log;
    const auto normalized = [](const char* digits) {
        Bytes number = Hex(digits);
        NormalizeLength(4, number);
        return ToHex(number);
    };
    EXPECT_EQ(normalized("0102"), "00000102");
    // Two of these six bytes are surplus. Both are zero, so they go; in the next number one of
    // them is 01, and all six bytes stay.
    EXPECT_EQ(normalized("0000C1C2C3C4"), "C1C2C3C4");
    EXPECT_EQ(normalized("0001C1C2C3C4"), "0001C1C2C3C4");
    EXPECT_EQ(normalized("C1C2C3C4"), "C1C2C3C4");

    std::vector<std::string> lines = log.Lines();
    for (std::string& line : lines)
        line.erase(0, line.find(": ") + 2);
    EXPECT_THAT(lines, testing::ElementsAre("Normalization to 4 from 2", "Normalization to 4 from 6",
                                            "CanBeTrimmed = 1 for <hidden>", "Normalization to 4 from 6",
                                            "CanBeTrimmed = 0 for <hidden>"));
}

TEST(RandomBytes, CoverEveryValueAndDoNotRepeat)
{
    EXPECT_NE(MakePseudoRandomBytes(16), MakePseudoRandomBytes(16));
    const Bytes many = MakePseudoRandomBytes(20'000);
    EXPECT_EQ(std::set(many.begin(), many.end()).size(), 256U);
    EXPECT_EQ(MakePseudoRandomBytes(0), Bytes());
}

TEST(XorBytes, StaysInsideBothStrings)
{
    Bytes target = Hex("F0 55");
    // The mask may be longer than the target: its 01 is ignored, F0 ^ FF = 0F and 55 ^ 55 = 00. A
    // shorter mask must fail before it changes anything, or 0F would become 0E.
    XorBytes(target, "FF 55 01"_hex);
    EXPECT_FAILS(CKR_GENERAL_ERROR, XorBytes(target, "01"_hex));
    EXPECT_EQ(target, Hex("0F 00"));
}

} // namespace
} // namespace vk::test
