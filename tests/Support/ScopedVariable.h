// An environment variable that has another value for the length of a scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vk::test {

// No value removes the variable. So does an empty one on Windows.
void SetVariable(const std::string& name, const std::optional<std::string>& value);

class ScopedVariable
{
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value) : m_Name(std::move(name))
    {
        if (const char* previous = std::getenv(m_Name.c_str()))
            m_Previous = previous;
        SetVariable(m_Name, value);
    }
    ~ScopedVariable() { SetVariable(m_Name, m_Previous); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string m_Name;
    std::optional<std::string> m_Previous;
};

} // namespace vk::test
