#include "Support/ScopedVariable.h"

namespace vk::test {

void SetVariable(const std::string& name, const std::optional<std::string>& value)
{
    // Changes the system's copy of the environment along with the C library's.
    _putenv_s(name.c_str(), value.value_or("").c_str());
}

} // namespace vk::test
