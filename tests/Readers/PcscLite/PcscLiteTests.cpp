/*
 * Covers two matters of the service and of processes: noticing a card swap when the old state
 * carries no event count, and finalizing the module in a forked child.
 */
#include "Readers/ConnectedCard.h"
#include "Support/ModuleTest.h"

#include <sys/wait.h>
#include <unistd.h>

namespace vk::test {
namespace {

using PcscLite = ConnectedCard;

TEST_F(PcscLite, SwapIsNoticedOfACardThatWasThereWhenTheServiceStarted)
{
    ReaderStates readers = manager->ListReaders();
    // Clears the upper 16 bits, where PC/SC keeps the event count, both in the map and in the
    // copy.
    const uint32_t uncounted = readers[kReader] &= 0xFFFF;
    EXPECT_EQ(manager->WaitForChange(readers), ReaderChange::CardState);
    EXPECT_TRUE(manager->HasCardMoved(uncounted, readers[kReader]));
}

using Fork = ModuleTest;

TEST_F(Fork, ChildFinalizesWithoutTheWatcherAndLeavesTheParentsCardsAlone)
{
    InsertTestToken();
    Initialize();
    Settle();
    const pid_t child = fork();
    if (child == 0) {
        // Ends a child that hangs in C_Finalize, so that waitpid returns. _exit then skips the
        // exit handlers inherited from the parent.
        alarm(60);
        _exit(C_Finalize(nullptr) == CKR_OK && service::OpenConnections() == 1 ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace vk::test
