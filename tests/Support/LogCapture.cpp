#include "Support/LogCapture.h"

#include "Platform/Platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace vk::test {
namespace {

// Process identifiers repeat across Wine and containers, so they would not keep parallel tests apart.
std::string UniquePath()
{
    std::random_device random;
    return testing::TempDir() + "vkPKCS11-test-" + std::to_string(random()) + std::to_string(random()) + ".log";
}

} // namespace

LogCapture::LogCapture(LogLevel level) : m_Path(UniquePath())
{
    // The variable stays set, in case the module's first call is still to come and reads it again.
    m_Variable.emplace("VKPKCS11_LOG", std::to_string(static_cast<int>(level)) + ':' + m_Path);
    ReadLogSettings();
    EXPECT_EQ(GetLogLevel(), level) << "cannot log to " << m_Path;
}

LogCapture::~LogCapture()
{
    m_Variable.reset();
    ReadLogSettings();
    Clear();
}

std::string LogCapture::Text() const
{
    const platform::LogLock betweenLines;
    std::ifstream file(m_Path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    std::string text = contents.str();
    std::erase(text, '\r');
    return text;
}

bool LogCapture::Contains(std::string_view text) const
{
    return Text().find(text) != std::string::npos;
}

std::vector<std::string> LogCapture::Lines() const
{
    std::vector<std::string> lines;
    std::istringstream text(Text());
    for (std::string line; std::getline(text, line);)
        lines.push_back(line.substr(line.find('\t', line.find('\t') + 1) + 1));
    return lines;
}

void LogCapture::Clear()
{
    const platform::LogLock betweenLines;
    std::remove(m_Path.c_str());
}

} // namespace vk::test
