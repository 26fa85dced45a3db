/*
 * Checks how the manager lists readers and waits for changes while the simulated service adds and
 * removes readers, cancels calls, fails or stops. ListReaders yields the states that WaitForChange
 * compares with the service; a changed card updates them in place, while a changed set of readers
 * calls for a new listing.
 */
#include "Readers/ConnectedCard.h"

namespace vk::test {
namespace {

using ReaderManager = ConnectedCard;

TEST_F(ReaderManager, ListsNamesBeyondTheFirstBuffer)
{
    for (char letter = 'a'; letter <= 'z'; ++letter)
        service::Plug(std::string(100, letter));
    const ReaderStates readers = manager->ListReaders();
    // The 26 plugged here and the fixture's own.
    EXPECT_EQ(readers.size(), 27U);
    EXPECT_TRUE(manager->IsCardPresent(readers.at(kReader)));
    EXPECT_FALSE(manager->IsCardPresent(readers.at(std::string(100, 'z'))));
}

TEST_F(ReaderManager, ListingSurvivesOneStrayCancelButNoFailure)
{
    // One cancel is retried, a second in a row is not, and any other error fails at once.
    for (const Call call : {Call::ListReaders, Call::GetStatusChange}) {
        service::Fail(call, SCARD_E_CANCELLED);
        EXPECT_EQ(manager->ListReaders().size(), 1U);
        service::Fail(call, SCARD_E_CANCELLED, 2);
        EXPECT_FAILS(CKR_GENERAL_ERROR, manager->ListReaders());
        service::Fail(call, SCARD_F_INTERNAL_ERROR);
        EXPECT_FAILS(CKR_GENERAL_ERROR, manager->ListReaders());
    }
}

TEST_F(ReaderManager, ReaderUnpluggedWhileListingIsLeftOut)
{
    service::Plug("Fleeting");
    service::Before(Call::GetStatusChange, [] {
        // Removes itself first, so that the reader vanishes just once, after its name was listed
        // and before its state is read.
        service::Before(Call::GetStatusChange, {});
        service::Unplug("Fleeting");
    });
    EXPECT_THAT(manager->ListReaders(), testing::ElementsAre(testing::Key(kReader)));
}

TEST_F(ReaderManager, WaitTellsWhatChanged)
{
    service::Plug("Empty");
    ReaderStates readers = manager->ListReaders();
    const ReaderStates before = readers;
    service::Insert("Empty", std::make_shared<sim::Card>());
    EXPECT_EQ(manager->WaitForChange(readers), ReaderChange::CardState);
    EXPECT_EQ(readers.at(kReader), before.at(kReader));
    EXPECT_TRUE(manager->IsCardPresent(readers.at("Empty")));
    EXPECT_TRUE(manager->HasCardMoved(before.at("Empty"), readers.at("Empty")));

    const std::function<void()> readerChanges[] = {
        [] { service::Plug("New"); },
        [] { service::Unplug("New"); },
        [] { service::Atomically([] { service::Unplug("Empty"), service::Plug("Other"); }); },
    };
    for (const auto& change : readerChanges) {
        SCOPED_TRACE(&change - readerChanges);
        const ReaderStates listed = readers;
        change();
        EXPECT_EQ(manager->WaitForChange(readers), ReaderChange::ReaderList);
        // A changed list leaves the states as they were, so the caller has to list again before
        // the next wait.
        EXPECT_EQ(readers, listed);
        readers = manager->ListReaders();
    }

    service::Before(Call::GetStatusChange, [] {
        service::Before(Call::GetStatusChange, {});
        service::Stop();
    });
    EXPECT_EQ(manager->WaitForChange(readers), ReaderChange::ServiceStopped);
}

TEST_F(ReaderManager, WaitGivesUpAtTheThirtyThirdError)
{
    ReaderStates readers = manager->ListReaders();
    const auto waitAfter = [&](long code, size_t failures) {
        // Inserting the card again gives the wait a change to find once the failures are over.
        service::Insert(kReader, card);
        service::Fail(Call::GetStatusChange, code, failures);
        return manager->WaitForChange(readers);
    };
    EXPECT_EQ(waitAfter(SCARD_F_INTERNAL_ERROR, 32), ReaderChange::CardState);
    // A second run of 32 passes as well, so the count starts afresh with each wait. Cancels do not
    // count at all, as the 100 below show.
    EXPECT_EQ(waitAfter(SCARD_F_INTERNAL_ERROR, 32), ReaderChange::CardState);
    EXPECT_EQ(waitAfter(SCARD_E_CANCELLED, 100), ReaderChange::CardState);
    EXPECT_EQ(waitAfter(SCARD_F_INTERNAL_ERROR, 33), ReaderChange::TooManyErrors);
}

TEST_F(ReaderManager, CancelHoldsForLaterWaits)
{
    const size_t waits = service::CallCount(Call::GetStatusChange);
    ReaderStates readers;
    // Cancelled before the wait begins: it must return without asking the service even once.
    manager->Cancel();
    EXPECT_EQ(manager->WaitForChange(readers), ReaderChange::Cancelled);
    EXPECT_EQ(service::CallCount(Call::GetStatusChange), waits);
    service::Stop();
    // Returns although the service is stopped, because the cancel still holds.
    manager->WaitServiceStart();
}

} // namespace
} // namespace vk::test
