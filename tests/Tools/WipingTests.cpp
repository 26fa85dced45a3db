// Looks at memory at the moment when it is released.
#include "Support/Expect.h"
#include "Support/Hex.h"
#include "Tools/CompressionWrapper.h"

namespace {

constexpr std::string_view kSecret = "A secret that no released block may hold";

struct Released
{
    size_t largestBlock = 0;
    size_t blocksWithSecret = 0;
};

// Null means that nothing is recorded. Being thread-local, it leaves out blocks that other threads
// release meanwhile.
thread_local Released* g_Released = nullptr;

template <class Function>
Released ReleasedBy(Function function)
{
    Released released;
    g_Released = &released;
    const vk::ScopeExit stop([] { g_Released = nullptr; });
    function();
    return released;
}

} // namespace

// Containers release through the form that tells the size; the other one stays the standard library's.
#pragma GCC diagnostic ignored "-Wsized-deallocation"
void operator delete(void* memory, size_t size) noexcept
{
    if (g_Released && memory) {
        // The whole block is searched before it is freed, including bytes beyond a container's
        // current size.
        const std::string_view block(static_cast<const char*>(memory), size);
        g_Released->largestBlock = std::max(g_Released->largestBlock, size);
        g_Released->blocksWithSecret += block.find(kSecret) != std::string_view::npos;
    }
    operator delete(memory);
}

namespace vk::test {
namespace {

TEST(Wiping, BytesLeaveNothingWhenTheyGrowShrinkOrGo)
{
    // The control: an ordinary vector must be caught releasing the secret, or the zeros expected
    // below would prove nothing.
    ASSERT_EQ(ReleasedBy([] { const std::vector<char> plain(kSecret.begin(), kSecret.end()); }).blocksWithSecret, 1U);

    const Released released = ReleasedBy([] {
        Bytes bytes = Text(kSecret);
        // Growing moves the bytes and releases the old block with the secret in it. Shrinking to
        // one byte keeps the large block, so the rest of the secret must be wiped there before
        // that block is released.
        bytes.resize(1000);
        bytes.resize(1);
    });
    EXPECT_GE(released.largestBlock, 1000U);
    EXPECT_EQ(released.blocksWithSecret, 0U);
}

TEST(Wiping, CompressionLeavesNothingInItsWorkBuffers)
{
    constexpr size_t kWindowSize = 32 * 1024;
    const Bytes value = Concat({Text(kSecret), Bytes(1000)});
    Bytes stream;
    const Released compressing = ReleasedBy([&] { stream = CompressionWrapper::Compress(value); });
    const Released decompressing = ReleasedBy([&] { CompressionWrapper::Decompress(stream); });

    for (const Released& released : {compressing, decompressing}) {
        // Deflate's window takes 32 KiB, so a released block of at least that size shows that
        // zlib's own buffers pass through the operator above.
        EXPECT_GE(released.largestBlock, kWindowSize) << "zlib's buffers went another way";
        EXPECT_EQ(released.blocksWithSecret, 0U);
    }
}

} // namespace
} // namespace vk::test
