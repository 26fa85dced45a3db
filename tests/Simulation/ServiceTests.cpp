/*
 * Exercises the simulated smart card service through the WinSCard functions, with one blank card
 * in one reader. Where a call has to block, it runs on a second thread, and the test waits until
 * the service reports it as blocked before it goes on. The service's state is shared by the whole
 * process, so the fixture resets it before and after each test.
 */
#include "sim/Kinds.h"
#include "sim/Service.h"

#include <future>
#include <gtest/gtest.h>
#include <winscard.h>

namespace sim {
namespace {

constexpr const char* kReader = "Reader";

class SimulatedServiceThreads : public testing::Test
{
protected:
    void SetUp() override
    {
        service::Reset();
        service::Insert(kReader, card);
    }
    void TearDown() override { service::Reset(); }

    static SCARDCONTEXT Establish()
    {
        // Called once per connection, so two connections do not share a context.
        SCARDCONTEXT context = 0;
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        return context;
    }

    static SCARDHANDLE Connect()
    {
        SCARDHANDLE handle = 0;
        DWORD protocol = 0;
        EXPECT_EQ(SCardConnect(Establish(), kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle, &protocol),
                  SCARD_S_SUCCESS);
        return handle;
    }

    static LONG Send(SCARDHANDLE handle)
    {
        const Bytes command = FromHex("00CA0001 00");
        // Room for 256 bytes of data and the two status bytes.
        Bytes answer(258);
        DWORD size = 258;
        return SCardTransmit(handle, SCARD_PCI_T1, command.data(), 5, nullptr, answer.data(), &size);
    }

    std::shared_ptr<Card> card = MakeCard("blank");
};

TEST_F(SimulatedServiceThreads, ANestedTransactionKeepsOthersOffUntilItsOuterEnd)
{
    const SCARDHANDLE owner = Connect();
    const SCARDHANDLE other = Connect();
    ASSERT_EQ(SCardBeginTransaction(owner), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardBeginTransaction(owner), SCARD_S_SUCCESS);
    // Ends just the inner transaction; the owner still holds the card.
    ASSERT_EQ(SCardEndTransaction(owner, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    auto sent = std::async(std::launch::async, Send, other);
    // Without this wait, a count of zero could simply mean that the other thread had not started
    // yet.
    EXPECT_TRUE(service::WaitUntilContended());
    EXPECT_EQ(card->CountCommands(), 0U);
    EXPECT_EQ(SCardEndTransaction(owner, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(sent.get(), SCARD_S_SUCCESS);
}

TEST_F(SimulatedServiceThreads, AConnectionLearnsOfResetAndRemoval)
{
    const SCARDHANDLE handle = Connect();
    service::ResetCard(kReader);
    // The handle stays unusable until it is reconnected, even though the card is still there.
    EXPECT_EQ(Send(handle), SCARD_W_RESET_CARD);
    DWORD protocol = 0;
    EXPECT_EQ(SCardReconnect(handle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Send(handle), SCARD_S_SUCCESS);

    card->FailAt(1, fault::VanishAfter());
    EXPECT_EQ(Send(handle), SCARD_W_REMOVED_CARD);
    // The card has already vanished from the reader, so there is nothing left to pull.
    EXPECT_EQ(service::Pull(kReader), nullptr);
    service::Insert(kReader, card);
    // Putting the same card back does not revive a handle from before its removal.
    EXPECT_EQ(Send(handle), SCARD_W_REMOVED_CARD);
}

TEST_F(SimulatedServiceThreads, AWaitEndsOnASwapACancelAndAPlannedFailure)
{
    const SCARDCONTEXT context = Establish();
    SCARD_READERSTATE state{.szReader = kReader};
    // A timeout of zero fetches the present state at once, as the starting point for the waits.
    ASSERT_EQ(SCardGetStatusChange(context, 0, &state, 1), SCARD_S_SUCCESS);
    const auto waitAround = [&](const std::function<void()>& event) {
        // Hands back the last reported state as the known one, so that the call blocks until
        // something differs.
        state.dwCurrentState = state.dwEventState;
        auto result =
            std::async(std::launch::async, [&] { return SCardGetStatusChange(context, INFINITE, &state, 1); });
        EXPECT_TRUE(service::WaitUntilWatched());
        event();
        // Waits for the thread to finish, because it writes to state, which the next round reads.
        return result.get();
    };

    EXPECT_EQ(waitAround([] { service::Insert(kReader, MakeCard("blank")); }), SCARD_S_SUCCESS);
    // The high word counts card events: the insertion in SetUp, then the old card's removal and
    // the new one's insertion make 3.
    EXPECT_EQ(state.dwEventState, DWORD{3 << 16 | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED});
    EXPECT_EQ(waitAround([&] { SCardCancel(context); }), SCARD_E_CANCELLED);
    EXPECT_EQ(waitAround([] { service::Fail(service::Call::GetStatusChange, SCARD_E_NO_MEMORY); }), SCARD_E_NO_MEMORY);
    EXPECT_NE(waitAround(service::Stop), SCARD_S_SUCCESS);
}

} // namespace
} // namespace sim
