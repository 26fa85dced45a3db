/*
 * Has a C function fill zeroed records and reads them back in C++, so that a layout differing
 * between the languages shows as a wrong value; an IV length of 8 comes back as 64 bits.
 */
#include <gtest/gtest.h>
#include <vkPKCS11.h>

extern "C" void FillRecordsFromC(CK_TLS_GOST_KEY_MAT_PARAMS* parameters, VK_TOKEN_PROPERTIES* properties,
                                 CK_ULONG ivLength);

namespace vk::test {
namespace {

TEST(PublicHeader, GivesCTheSameRecords)
{
    CK_TLS_GOST_KEY_MAT_PARAMS parameters = {};
    VK_TOKEN_PROPERTIES properties = {};
    FillRecordsFromC(&parameters, &properties, 8);

    EXPECT_EQ(parameters.KeyMatParams.ulIVSizeInBits, 64U);
    EXPECT_EQ(parameters.ulDigestParameterLen, 9U);
    EXPECT_EQ(properties.ulAppletCount, VK_APPLET_QUARN);
}

} // namespace
} // namespace vk::test
