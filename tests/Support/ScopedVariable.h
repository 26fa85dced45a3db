// Gives an environment variable a value, or none, until the end of a scope.
#pragma once

#include <optional>
#include <string>

namespace vk::test {

class ScopedVariable
{
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    void Set(const std::optional<std::string>& value);

private:
    std::string m_Name;
    std::optional<std::string> m_Before;
};

} // namespace vk::test
