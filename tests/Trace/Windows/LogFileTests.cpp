/*
 * Checks what is particular to the log file on Windows: its line endings, and writing while
 * another handle locks it.
 */
#include <windows.h>

#include "Support/LogCapture.h"

#include <gmock/gmock.h>

#include <fstream>

namespace vk::test {
namespace {

TEST(LogFile, LinesEndInCarriageReturnAndLineFeed)
{
    const LogCapture log;
    Log("line\n");
    // Binary mode, because text mode would turn the pair into a single line feed.
    std::ifstream file(log.Path(), std::ios::binary);
    EXPECT_THAT(std::string(std::istreambuf_iterator(file), {}), testing::EndsWith("\tline\r\n"));
}

TEST(LogFile, LinesAreDroppedOnlyWhileAnotherProgramLocksIt)
{
    const LogCapture log;
    // Share mode 0 makes other attempts to open the file fail until this handle is closed.
    const HANDLE lock = CreateFileA(log.Path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    Log("dropped\n");
    CloseHandle(lock);
    Log("kept\n");
    EXPECT_THAT(log.Lines(), testing::ElementsAre("kept"));
}

} // namespace
} // namespace vk::test
