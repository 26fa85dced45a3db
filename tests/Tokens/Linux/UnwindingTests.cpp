// A token's "not mine" costs no unwinding: every request that software serves is offered to the token first.
#include "Tokens/SoftwareBehindToken.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<int> g_Throws = 0;

} // namespace

// Counts every exception of this program on its way to the C++ runtime's own. The type is the compiler's own
// declaration of the function.
extern "C" [[noreturn]] void __cxa_throw(void* exception, void* type, void (*destroy)(void*))
{
    g_Throws.fetch_add(1, std::memory_order_relaxed);
    using Throw = void (*)(void*, void*, void (*)(void*));
    static const auto next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    next(exception, type, destroy);
    __builtin_unreachable();
}

namespace vk::test {
namespace {

using TokenDeclines = SoftwareBehindToken;

TEST_P(TokenDeclines, WithoutAThrow)
{
    MakeShortCalls(); // The first time may be the card's
    g_Throws = 0;
    MakeShortCalls();
    EXPECT_EQ(g_Throws, 0);

    // The counter sees the module's throws.
    EXPECT_FAILS(CKR_MECHANISM_INVALID, session.Digest(CKM_SHA224, Text("abc")));
    EXPECT_GT(g_Throws, 0);
}

INSTANTIATE_TEST_SUITE_P(, TokenDeclines, testing::ValuesIn(TokenKinds()), KindName);

} // namespace
} // namespace vk::test
