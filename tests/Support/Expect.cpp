/*
 * Turns return values into readable test failures: IsRv names both codes when they differ, while
 * Check throws an Error with the code inside, which RvOf in the header turns back into a value to
 * compare.
 */
#include "Support/Expect.h"

#include "Trace/Names.h"

#include <sstream>

namespace vk::test {
namespace {

class CallFailed : public Error
{
public:
    CallFailed(CK_RV rv, const char* call) : Error(rv), m_Text(call + (" gave " + RvName(rv))) {}

    const char* what() const noexcept override { return m_Text.what(); }

private:
    // A std::runtime_error holds the text because copying it cannot throw, which matters for a
    // member of an exception.
    std::runtime_error m_Text;
};

} // namespace

std::string RvName(CK_RV rv)
{
    std::ostringstream text;
    if (const char* name = ReturnValueName(rv))
        text << name;
    else
        text << "0x" << std::hex << rv;
    return text.str();
}

testing::AssertionResult IsRv(CK_RV expected, CK_RV actual)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << RvName(actual) << " instead of " << RvName(expected);
}

void Check(CK_RV rv, const char* call)
{
    if (rv != CKR_OK)
        throw CallFailed(rv, call);
}

} // namespace vk::test
