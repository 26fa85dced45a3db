/*
 * Remembers the old value before setting the new one and restores it at the end; a variable that
 * did not exist is removed again.
 */
#include "Support/ScopedVariable.h"

#include "Platform/Platform.h"

namespace vk::test {

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value) : m_Name(std::move(name))
{
    if (const auto before = platform::ReadEnvironment(m_Name.c_str()))
        m_Before = AsText(*before);
    Set(value);
}

ScopedVariable::~ScopedVariable()
{
    Set(m_Before);
}

} // namespace vk::test
