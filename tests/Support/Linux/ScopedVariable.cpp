/*
 * Replaces the variable's value, or removes the variable when there is no value.
 */
#include "Support/ScopedVariable.h"

#include <cstdlib>

namespace vk::test {

void ScopedVariable::Set(const std::optional<std::string>& value)
{
    if (value)
        setenv(m_Name.c_str(), value->c_str(), 1);
    else
        unsetenv(m_Name.c_str());
}

} // namespace vk::test
