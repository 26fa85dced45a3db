// The fixture for the built library itself, loaded by name as an application loads it. It finds one blank card: on
// Windows in the simulated winscard.dll, on Linux in a real service, so run the program under `./dev tokens blank`.
#pragma once

#include "Platform/SharedLibrary.h"
#include "Support/Expect.h"
#include "Support/ScopedVariable.h"

#include <stdexcept>
#include <string>

namespace vk::test {

class LibraryTest : public testing::Test
{
public:
    LibraryTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    void Load()
    {
        library = SharedLibrary(VK_LIBRARY_FILE, SharedLibrary::Search::Usual);
        if (!library.IsLoaded())
            throw std::runtime_error("Cannot load " VK_LIBRARY_FILE);
        Check(library.Find<decltype(C_GetFunctionList)>("C_GetFunctionList")(&functions), "C_GetFunctionList");
    }

    void LoadAndInitialize()
    {
        Load();
        Check(functions->C_Initialize(nullptr), "C_Initialize");
    }

    // The slot of the one token that the simulated cards give.
    CK_SLOT_ID TheOneToken() const
    {
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        Check(functions->C_GetSlotList(CK_TRUE, &slot, &count), "C_GetSlotList");
        if (count != 1)
            throw std::runtime_error("Not one token but " + std::to_string(count));
        return slot;
    }

    void Unload() { library = {}; }

    SharedLibrary library;
    CK_FUNCTION_LIST* functions = nullptr;

private:
    ScopedVariable m_Cards{"VKSIM_CARDS", "blank"};
};

} // namespace vk::test
