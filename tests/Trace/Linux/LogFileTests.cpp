/*
 * Checks the log file against Linux itself: its permission bits, links and a pipe planted in the
 * temporary directory, and a thread with little stack. Each test makes a LogCapture, acts, and
 * then looks at the file behind it.
 */
#include "Platform/Platform.h"
#include "Support/LogCapture.h"
#include "Trace/CallTrace.h"

#include <gmock/gmock.h>
#include <pthread.h>
#include <sys/stat.h>

#include <filesystem>

namespace vk::test {
namespace {

namespace fs = std::filesystem;

TEST(LogFile, OnlyItsOwnerCanReadIt)
{
    // With an empty mask the permission bits are those that the file's creator asked for, not what
    // the process mask left of them.
    const mode_t mask = umask(0);
    const LogCapture log;
    umask(mask);
    EXPECT_EQ(fs::status(log.Path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LogFile, WhatWasPlantedInTheTemporaryDirectoryIsNotWrittenTo)
{
    const LogCapture victim;
    const fs::path folder = victim.Path() + ".folder";
    fs::create_directory(folder);
    const ScopedVariable temporary("TMPDIR", folder.string());

    fs::create_symlink(victim.Path(), folder / "link");
    EXPECT_FALSE(platform::AppendToFile(platform::Folder::Temporary, "link", "text"));
    fs::create_hard_link(victim.Path(), folder / "hard link");
    EXPECT_FALSE(platform::AppendToFile(platform::Folder::Temporary, "hard link", "text"));
    // A blocking open for writing would wait here for a reader, and the test would hang instead of
    // failing.
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(platform::AppendToFile(platform::Folder::Temporary, "pipe", "text"));

    EXPECT_EQ(victim.Text(), "");
    fs::remove_all(folder);
}

TEST(Log, SmallStackIsEnough)
{
    const LogCapture log;
    const auto write = [](void*) -> void* {
        CallTrace("C_Logout").SetResult(CKR_OK, {trace::FormatULong("hSession", 1)});
        // This text alone outgrows the 32 KiB stack set below, so it cannot be put together on the
        // stack.
        Log("%s: %s\n", std::string(60000, 'a'));
        LogHexDump("R-APDU", Bytes(8000));
        return nullptr;
    };

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 32 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, write, nullptr), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);

    EXPECT_THAT(log.Lines(), testing::SizeIs(3));
}

} // namespace
} // namespace vk::test
