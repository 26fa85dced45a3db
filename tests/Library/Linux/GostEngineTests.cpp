// Where the GOST engine's package has no provider to make an engine from, the module loads the engine by its name.
#include "Library/LibraryTest.h"

#include <openssl/engine.h>

namespace vk::test {
namespace {

using LibraryGostDeathTest = LibraryTest;

bool IsGostEngineListed()
{
    for (ENGINE* engine = ENGINE_get_first(); engine; engine = ENGINE_get_next(engine)) {
        if (std::string_view(ENGINE_get_id(engine)) == "gost") {
            ENGINE_free(engine);
            return true;
        }
    }
    return false;
}

// The program's own copy of the module has made its engine from the provider already, which lists no engine. Only
// the library loaded here is told to look for the provider where there is none.
TEST_F(LibraryGostDeathTest, WithoutTheProviderTheEngineIsLoadedByItsName)
{
    const auto load = [&] {
        const ScopedVariable modules("OPENSSL_MODULES", "/nonexistent");
        if (IsGostEngineListed())
            std::_Exit(1);
        Load();
        const bool served =
            IsGostEngineListed() && ENGINE_get_digest_engine(NID_id_GostR3411_94) && EVP_get_digestbyname("md_gost94");
        std::_Exit(served ? 3 : 2);
    };
    EXPECT_EXIT(load(), testing::ExitedWithCode(3), "");
}

} // namespace
} // namespace vk::test
