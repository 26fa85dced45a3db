/*
 * Sets a variable in the process's Windows environment, or deletes it when there is no value,
 * which the null pointer stands for.
 */
#include <windows.h>

#include "Support/ScopedVariable.h"

namespace vk::test {

void ScopedVariable::Set(const std::optional<std::string>& value)
{
    SetEnvironmentVariableA(m_Name.c_str(), value ? value->c_str() : nullptr);
}

} // namespace vk::test
