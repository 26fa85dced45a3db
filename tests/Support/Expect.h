// Expectations about return values that print them by name.
#pragma once

#include "Tools/Error.h"

#include <gmock/gmock.h>

#include <string>

// For a call that returns its CK_RV: EXPECT_RV(CKR_ARGUMENTS_BAD, C_GetInfo(nullptr));
#define EXPECT_RV(expected, ...) EXPECT_TRUE(::vk::test::IsRv(expected, (__VA_ARGS__))) << #__VA_ARGS__ << ' '
#define ASSERT_RV(expected, ...) ASSERT_TRUE(::vk::test::IsRv(expected, (__VA_ARGS__))) << #__VA_ARGS__ << ' '

// For a statement that throws it, as the client and the module's own classes do:
// EXPECT_FAILS(CKR_PIN_INCORRECT, session.Login(CKU_USER, "wrong"));
#define EXPECT_FAILS(expected, ...)                                                                                    \
    EXPECT_TRUE(::vk::test::IsRv(expected, ::vk::test::RvOf([&] { (void)(__VA_ARGS__); }))) << #__VA_ARGS__ << ' '

namespace vk::test {

// "CKR_PIN_INCORRECT", or the number where the module knows no name.
std::string RvName(CK_RV rv);

testing::AssertionResult IsRv(CK_RV expected, CK_RV actual);

// What the function throws, or CKR_OK.
template <class Function>
CK_RV RvOf(Function&& function)
{
    try {
        function();
        return CKR_OK;
    } catch (const Error& error) {
        return error.Code();
    }
}

// Throws an Error that names the call, unless it succeeded.
void Check(CK_RV rv, const char* call = "The call");

} // namespace vk::test
