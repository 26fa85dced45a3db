/*
 * Checks how hexadecimal settings are read from environment variables. ScopedVariable sets up the
 * variable for a test, and SetVariable changes it midway to show that no earlier value is kept.
 * The length argument is one size or a range, counted in decoded bytes.
 */
#include "Tools/Settings.h"

#include "Support/Expect.h"
#include "Support/LogCapture.h"

namespace vk::test {
namespace {

using namespace testing;

constexpr const char* kVariable = "VKPKCS11_TEST_PIN";

TEST(Settings, AreReadAtTheTimeOfUse)
{
    const ScopedVariable variable(kVariable, "00aBFf");
    EXPECT_THAT(Settings::Secret(kVariable, 3), ElementsAre(0x00, 0xAB, 0xFF));

    SetVariable(kVariable, "3132");
    EXPECT_THAT(Settings::Secret(kVariable, {2, 3}), ElementsAre('1', '2'));
    EXPECT_THAT(Settings::Value(kVariable, {1, 2}, "FF"_hex), ElementsAre('1', '2'));
}

TEST(Settings, OnlyValuesThatAreNoSecretHaveADefault)
{
    // An empty variable counts as unset: Value falls back to its default, Find returns nothing,
    // and Secret fails with the variable's name in the log.
    for (const auto& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const ScopedVariable variable(kVariable, unset);
        const LogCapture log;
        EXPECT_THAT(Settings::Value(kVariable, 1, "FF"_hex), ElementsAre(0xFF));
        EXPECT_FALSE(Settings::Find(kVariable, 1));
        EXPECT_FAILS(CKR_FUNCTION_FAILED, Settings::Secret(kVariable, 1));
        EXPECT_THAT(log.Text(), HasSubstr(kVariable));
    }
}

TEST(Settings, MalformedValueFailsAndOnlyItsNameIsLogged)
{
    // The first three have a wrong length for two to three bytes. The other five have the six
    // characters of a three-byte value, so their characters must be what gets them refused.
    for (const char* value : {"C1", "C1C2C3C4", "C1C2C", "C1C2CG", "C1 C2 ", "0xC1C2", "C1-2C3", "+1C2C3"}) {
        SCOPED_TRACE(value);
        const ScopedVariable variable(kVariable, value);
        const LogCapture log;
        EXPECT_FAILS(CKR_FUNCTION_FAILED, Settings::Secret(kVariable, {2, 3}));
        EXPECT_FAILS(CKR_FUNCTION_FAILED, Settings::Value(kVariable, {2, 3}, "01 02"_hex));
        EXPECT_THAT(log.Text(), AllOf(HasSubstr(kVariable), Not(HasSubstr(value))));
    }
}

} // namespace
} // namespace vk::test
