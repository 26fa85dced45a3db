// With the log off, a traced call and the module's log calls may cost a comparison, and nothing more.
#include "Support/LogCapture.h"
#include "Tools/OpenSSLWrappers.h"
#include "Trace/CallTrace.h"

#include <gmock/gmock.h>
#include <openssl/err.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Counts the allocations of every thread while it is set. Every test of this program allocates through it, threaded
// ones too.
std::atomic<bool> g_Counting = false;
std::atomic<int> g_Allocations = 0;

} // namespace

void* operator new(std::size_t size)
{
    if (g_Counting.load(std::memory_order_relaxed))
        g_Allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace vk::test {
namespace {

using namespace trace;

std::string AppletOf(CK_ULONG)
{
    return "an applet name that takes the heap";
}

// What a busy call hands to the log: a trace with arguments of every kind, messages and dumps, secret ones too.
void LogLikeACall()
{
    CK_BYTE value[40] = {1, 2, 3};
    CK_ATTRIBUTE attributes[] = {{CKA_LABEL, value, sizeof value}, {CKA_VALUE, value, sizeof value}};
    const CK_MECHANISM mechanism = {CKM_AES_CBC, value, 16};
    CK_ULONG handles[] = {1, 2};
    CK_ULONG count = 2;
    const auto call = [] {
        Log("%s: Attribute not found: 0x%X in %s: %s\n", CKA_ID, "a text of many characters, more than fit inline",
            "01 02 03"_hex);
        Log("%s: X509_REQ_sign failed (%s)\n", OpenSSLErrorText());
        LogHexDump("C-APDU", "00 A4 04 00 0A F2 6E 31 C8 5D 01 01 01 06 02"_hex);
        const LogSecretScope secret;
        LogHexDump("R-APDU", "90 00"_hex);
        return CKR_BUFFER_TOO_SMALL;
    };
    Traced("C_FindObjects", {AppletOf, 0x10001}, call,
           {FormatULong("hSession", 0x10001), FormatMechanism(&mechanism), FormatTemplate("pTemplate", attributes, 2),
            "pPin"},
           {FormatULongArray("phObject", handles, &count), FormatULongPtr("pulObjectCount", &count)});
}

TEST(LevelZero, NothingIsAllocatedForTheLogOrTheTrace)
{
    const LogCapture log(LogLevel::Off);
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    LogLikeACall(); // the first call to end reads the settings

    g_Counting = true;
    const std::string text = OpenSSLErrorText(); // the counter sees the module's allocations
    g_Counting = false;
    ASSERT_GT(g_Allocations, 0);

    g_Allocations = 0;
    g_Counting = true;
    LogLikeACall();
    g_Counting = false;
    EXPECT_EQ(g_Allocations, 0);
    EXPECT_EQ(log.Text(), "");
}

TEST(LevelZero, TheTextOfAnOpenSSLErrorIsMadeForALineThatIsWritten)
{
    const LogCapture log(LogLevel::Messages);
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    char expected[256];
    ERR_error_string_n(ERR_peek_last_error(), expected, sizeof expected);

    Log("%s: X509_REQ_sign failed (%s)\n", OpenSSLErrorText());
    ERR_clear_error();
    EXPECT_THAT(log.Lines(), testing::ElementsAre(testing::EndsWith(std::string(" failed (") + expected + ")")));
    EXPECT_THAT(expected, testing::HasSubstr("bad decrypt"));
}

} // namespace
} // namespace vk::test
