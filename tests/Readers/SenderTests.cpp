/*
 * Checks the sender between the drivers and the card: how it adapts commands, gathers answers,
 * nests transactions and recovers a lost connection. The card replays fixed answers and records
 * what reached it, and faults are planted in single service calls. Two rules run through the
 * tests: a sender stays with the card it was made for, and a transaction that has lost its card
 * must not go on. The last test has several threads compete for one card.
 */
#include "Readers/ConnectedCard.h"

#include <thread>

namespace vk::test {
namespace {

using sim::Protocol;
using Sender = ConnectedCard;

// One command as the driver gives it, the card's answers in turn, the commands the card must see,
// and what the driver gets back. The last answer repeats if more are asked for.
struct Exchange
{
    std::string command;
    std::deque<std::string> answers;
    std::vector<std::string> sent;
    // Ends with the status word as the driver sees it. 6D05 becomes 0005 and 6E01 becomes 0101, so
    // that an applet's own errors keep their number, but 6D00 and 6E00 stay as they are.
    std::string response;
    // A raw command goes out almost as given, and its answer comes back without fetching more data
    // or changing the status. A wrong Le is still corrected, and over T=0 an Le behind data is
    // still cut off.
    bool raw = false;
    Protocol protocol = Protocol::T1;
};

TEST_F(Sender, HidesTheTransportFromTheDrivers)
{
    const std::string data255 = ToHex(Counting(255));
    // 300 does not fit in one length byte, whose 2C is only 300 - 256 = 44. The sender goes by the
    // real size and writes 00 01 2C, while a raw command keeps its 2C.
    const std::string data300 = ToHex(Counting(300));
    // 6C02 makes the sender repeat the command with 02 as its Le, but only once: a second 6C goes
    // back to the driver. 61xx makes it fetch more with GET RESPONSE and join the pieces, so 11,
    // 2233 and 44 become 11223344 with the last status behind them. A 6C that answers GET RESPONSE
    // is not corrected.
    const Exchange exchanges[] = {
        // The forms of a command.
        {"00840000", {"9000"}, {"00840000 0101"}, "9000"},
        {"00840000", {"9000"}, {"00840000"}, "9000", true},
        {"00D60000 FF" + data255, {"9000"}, {"00D60000 FF" + data255}, "9000"},
        {"00D60000 2C" + data300, {"9000"}, {"00D60000 00012C" + data300}, "9000"},
        {"00D60000 2C" + data300, {"9000"}, {"00D60000 2C" + data300}, "9000", true},
        {"00A40400 02AABB 00", {"9000"}, {"00A40400 02AABB 00"}, "9000"},
        {"00A40400 02AABB 00", {"9000"}, {"00A40400 02AABB"}, "9000", true, Protocol::T0},
        {"00A40400 02AABB", {"9000"}, {"00A40400 02AABB"}, "9000", false, Protocol::T0},
        {"00A40400 00 10", {"9000"}, {"00A40400 00 10"}, "9000", false, Protocol::T0},
        // A wrong Le is corrected once.
        {"00B00000 00", {"6C02", "AABB 9000"}, {"00B00000 00", "00B00000 02"}, "AABB 9000"},
        {"80CA0101", {"6C08", "9000"}, {"80CA0101 0101", "80CA0101 0101 08"}, "9000"},
        {"80CA0101", {"6C08", "9000"}, {"80CA0101", "80CA0101 08"}, "9000", true},
        {"00880000 01AA 00", {"6C08"}, {"00880000 01AA 00", "00880000 01AA 08"}, "6C08"},
        // More data.
        {"80B00000 00",
         {"11 6102", "2233 6100", "44 6282"},
         {"80B00000 00", "00C00000 02", "00C00000 00"},
         "11223344 6282"},
        {"00B00000 00", {"6C01", "6101", "6C05"}, {"00B00000 00", "00B00000 01", "00C00000 01"}, "6C05"},
        {"00B00000 00", {"11 6110"}, {"00B00000 00"}, "11 6110", true},
        // The applets' own errors.
        {"00B00000 00", {"6D05"}, {"00B00000 00"}, "0005"},
        {"00B00000 00", {"6101", "AA 6E01"}, {"00B00000 00", "00C00000 01"}, "AA 0101"},
        {"00B00000 00", {"6D00"}, {"00B00000 00"}, "6D00"},
        {"00B00000 00", {"6E00"}, {"00B00000 00"}, "6E00"},
        {"00B00000 00", {"6D05"}, {"00B00000 00"}, "6D05", true},
    };
    for (const Exchange& exchange : exchanges) {
        SCOPED_TRACE(&exchange - exchanges);
        // A new card for each exchange, so that its list holds only the commands of this one.
        Connect(std::make_shared<sim::Card>(exchange.protocol));
        card->SetHook(Answers(exchange.answers));
        const StatusWord status = sender->Transmit(Hex(exchange.command), response, exchange.raw);
        EXPECT_EQ(card->Commands(), HexList(exchange.sent));
        EXPECT_EQ(response, Hex(exchange.response));
        // The returned status must equal the last two bytes of the response, here its last four
        // hex digits.
        EXPECT_EQ(status, std::stoul(exchange.response.substr(exchange.response.size() - 4), nullptr, 16));
    }
}

TEST_F(Sender, BrokenExchangeFails)
{
    struct Case
    {
        std::deque<std::string> answers;
        // Which transmission fails, counted from 1; 0 means none. With 2, the first one passes and
        // the repeated command or the GET RESPONSE after it fails.
        size_t failingTransmit;
        const char* logged;
    };
    const Case cases[] = {
        {{"90"}, 0, "Response buffer too small"},
        {{"6C02", ""}, 0, "Response buffer too small"},
        {{"6102", "90"}, 0, "Response size too small"},
        {{"9000"}, 1, "SCardTransmit error: 80100016"},
        {{"6C02"}, 2, "SCardTransmit result: 0x80100016"},
        {{"6102"}, 2, "Inner SCardTransmit error: 80100016"},
        {{"6100"}, 0, "does not end"},
        {{"AA 6101"}, 0, "does not end"},
    };
    for (const Case& each : cases) {
        const LogCapture log(LogLevel::Messages);
        card->SetHook(Answers(each.answers));
        if (each.failingTransmit != 0)
            service::Fail(Call::Transmit, SCARD_E_NOT_TRANSACTED, 1, each.failingTransmit - 1);
        EXPECT_FAILS(CKR_FUNCTION_FAILED, Transact());
        EXPECT_TRUE(log.Contains(each.logged)) << each.logged;
        // The exception has left the scope, and the transaction must have ended with it.
        EXPECT_EQ(service::OpenTransactions(), 0U);
    }
}

TEST_F(Sender, DataTooLongForAnyLengthFieldIsNotSent)
{
    // Five bytes of header leave 0x10000 bytes of data, one more than the two-byte length can
    // express.
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, sender->Transmit(Bytes(5 + 0x10000), response, false));
    EXPECT_EQ(card->CountCommands(), 0U);
}

TEST_F(Sender, SecretCommandsStayOutOfTheDumps)
{
    const LogCapture log;
    card->SetHook(Answers({"6C01", "5A 9000"}));
    {
        const LogSecretScope secret;
        sender->Transmit("00 20 00 01 02 C5 C6"_hex, response, false);
    }
    EXPECT_FALSE(log.Contains("C5 C6"));
    // The seven bytes of the command and the corrected Le make eight. The repeated command must be
    // hidden like the first, as it carries the same secret.
    EXPECT_TRUE(log.Contains("C-APDU after 6Cxx (len: 008): <hidden>"));
    // With the scope closed the dumps are back, so the hiding does not outlast it.
    Transact();
    EXPECT_TRUE(log.Contains("R-APDU (len: 003): 5A 90 00"));
}

TEST_F(Sender, ProxyWrapsEachCommandOnce)
{
    struct Wrapper : SCSenderProxy
    {
        StatusWord Transmit(ByteView command, Bytes& answer, bool raw) override
        {
            // RawTransmit goes on towards the card. Calling the sender's Transmit from here would
            // lead back into this proxy.
            return RawTransmit(Concat({command, "EE"_hex}), answer, raw);
        }
    };
    const auto proxy = std::make_shared<Wrapper>();
    // Not yet attached to a sender, the proxy has nowhere to send the command.
    EXPECT_FAILS(CKR_GENERAL_ERROR, proxy->Transmit("00 B0 00 00"_hex, response, false));

    sender->SetProxy(proxy);
    card->SetHook(Answers({"6D05"}));
    EXPECT_EQ(sender->Transmit("00 B0 00 00"_hex, response, false), 0x0005U);
    // One EE shows that the command was wrapped once. The wrapped command already has five bytes
    // and goes out without the 01 01 that a bare four-byte one gets, and its answer is still
    // translated from 6D05.
    EXPECT_EQ(card->Commands(), HexList({"00B00000 EE"}));
}

TEST_F(Sender, TransactionsNest)
{
    {
        const ScopedTransaction outer(sender);
        Transact();
        // The inner transaction has ended, but only the outer one may release the card.
        EXPECT_EQ(service::OpenTransactions(), 1U);
    }
    EXPECT_EQ(service::OpenTransactions(), 0U);
}

TEST_F(Sender, RecoversItsConnection)
{
    // Each mishap is paired with the log line of the recovery it must lead to, so a test cannot
    // pass by way of another one.
    const std::pair<const char*, std::function<void()>> mishaps[] = {
        {"Reconnect card...", [] { service::ResetCard(kReader); }},
        {"Reconnect card...", [] { service::Fail(Call::Status, SCARD_W_RESET_CARD); }},
        {"make new card connection", [] { service::Fail(Call::BeginTransaction, pcsc::kBadHandle); }},
        {"switch user workaround", [] { service::Stop(), service::Start(); }},
    };
    for (const auto& [logged, mishap] : mishaps) {
        SCOPED_TRACE(logged);
        const LogCapture log;
        mishap();
        Transact();
        EXPECT_TRUE(log.Contains(logged));
        EXPECT_EQ(service::OpenTransactions(), 0U);
        // A new connection must replace the old one and not join it.
        EXPECT_EQ(service::OpenConnections(), 1U);
    }
}

TEST_F(Sender, TransactionThatCannotBeBegunLeavesTheCardFree)
{
    const std::function<void()> mishaps[] = {
        [] { service::Fail(Call::Status, SCARD_E_NOT_READY); },
        [] { service::Fail(Call::BeginTransaction, SCARD_E_SHARING_VIOLATION); },
        [] { service::ResetCard(kReader), service::Fail(Call::Reconnect, SCARD_E_NOT_READY); },
        [] {
            service::Fail(Call::BeginTransaction, pcsc::kBadHandle), service::Fail(Call::Connect, SCARD_E_NOT_READY);
        },
    };
    for (const auto& mishap : mishaps) {
        mishap();
        EXPECT_FAILS(CKR_GENERAL_ERROR, Transact());
        EXPECT_EQ(service::OpenTransactions(), 0U);
        // Runs on another thread because transactions nest: this thread might get past a lock it
        // still held, while the other one would hang on it.
        std::thread([&] { Transact(); }).join();
    }
}

TEST_F(Sender, NeverFollowsToAnotherCard)
{
    // Each of the later ones hides the removal from the connection.
    const std::function<void()> mishaps[] = {
        [] {},
        [] { service::Fail(Call::BeginTransaction, SCARD_W_RESET_CARD); },
        [] { service::Fail(Call::BeginTransaction, pcsc::kBadHandle); },
        [] { service::Stop(), service::Start(); },
    };
    for (const auto& mishap : mishaps) {
        SCOPED_TRACE(&mishap - mishaps);
        // Puts the first card back and makes a new sender, as the one from the last round has lost
        // its card for good.
        Connect(card);
        const auto other = std::make_shared<sim::Card>();
        service::Insert(kReader, other);
        mishap();
        EXPECT_FAILS(CKR_GENERAL_ERROR, Transact());
        // Tried twice, since the first failure must not make the sender accept the new card on the
        // next attempt.
        EXPECT_FAILS(CKR_GENERAL_ERROR, Transact());
        EXPECT_FAILS(CKR_FUNCTION_FAILED, sender->Transmit("00 B0 00 00 00"_hex, response, false));
        // Not one command may reach the other card, whatever the codes above say.
        EXPECT_EQ(other->CountCommands(), 0U);
    }
}

TEST_F(Sender, TransactionThatLostTheCardDoesNotGoOnBecauseOfAnInnerOne)
{
    const std::function<void()> mishaps[] = {
        [] { service::ResetCard(kReader); },
        [] { service::Stop(), service::Start(); },
    };
    for (const auto& mishap : mishaps) {
        SCOPED_TRACE(&mishap - mishaps);
        card->ClearCommands();
        {
            const ScopedTransaction outer(sender);
            {
                const ScopedTransaction inner(sender);
                // The connection is lost inside the inner transaction, but the outer one relied on
                // it too. A reset card has forgotten states such as a verified PIN, so the rest of
                // the outer transaction must not run on it.
                mishap();
            }
            EXPECT_FAILS(CKR_GENERAL_ERROR, Transact());
            EXPECT_FAILS(CKR_FUNCTION_FAILED, sender->Transmit("00 B0 00 00 00"_hex, response, false));
        }
        EXPECT_EQ(card->CountCommands(), 0U);
        // CKR_OK stands for no failure: once the outer transaction is over, a new one may recover
        // the connection.
        EXPECT_FAILS(CKR_OK, Transact());
    }
}

TEST_F(Sender, FailureToEndATransactionIsOnlyLogged)
{
    const LogCapture log;
    {
        const ScopedTransaction transaction(sender);
        service::ResetCard(kReader);
    }
    // A reset is met by reconnecting when the transaction ends, and nothing is logged as an error.
    EXPECT_EQ(service::CallCount(Call::Reconnect), 1U);
    EXPECT_FALSE(log.Contains("error code"));
    {
        const ScopedTransaction transaction(sender);
        // The card is gone when the scope ends. The error, 80100069 for a removed card, can only
        // be logged, because an exception leaving a destructor would normally end the program.
        service::Pull(kReader);
    }
    EXPECT_TRUE(log.Contains("SCardEndTransaction failed, error code = 80100069"));
}

TEST_F(Sender, ConnectingRetriesOneStrayCancel)
{
    service::Fail(Call::Connect, SCARD_E_CANCELLED, 1);
    EXPECT_FAILS(CKR_OK, CreateSender(manager, kReader));
    service::Fail(Call::Connect, SCARD_E_CANCELLED, 2);
    EXPECT_FAILS(CKR_GENERAL_ERROR, CreateSender(manager, kReader));
}

TEST_F(Sender, ReaderControlGivesTheAnswerOrNothing)
{
    struct Echo : sim::Reader
    {
        std::optional<sim::Bytes> Control(uint32_t code, ByteView input) override
        {
            return code == 7 ? std::optional(sim::Reversed(input)) : std::nullopt;
        }
    };
    service::Plug(kReader, std::make_shared<Echo>());
    Connect(card);
    EXPECT_EQ(sender->Control(7, "01 02"_hex), Hex("02 01"));
    EXPECT_EQ(sender->Control(8, "01 02"_hex), Bytes());
    // Lets one service call pass and fails the next, so a failure in the middle of a single
    // Control also gives an empty answer.
    service::Fail(Call::Control, SCARD_E_NOT_TRANSACTED, 1, 1);
    EXPECT_EQ(sender->Control(7, "01 02"_hex), Bytes());
}

using SenderThreads = ConnectedCard;

TEST_F(SenderThreads, TransactionsDoNotInterleaveOnOneConnectionOrSeveral)
{
    constexpr size_t kThreads = 4;
    constexpr size_t kRounds = 100;
    // Threads 0 and 2 share the first sender, and 1 and 3 the second, so they compete both within
    // a connection and between two.
    const std::shared_ptr<SCSender> senders[] = {sender, CreateSender(manager, kReader)};
    {
        std::vector<std::jthread> threads;
        for (uint8_t id = 0; id < kThreads; ++id) {
            threads.emplace_back([&, id] {
                const auto& own = senders[id % 2];
                // The thread's number is part of the command, so the card's list tells who sent
                // what.
                const uint8_t command[] = {0x00, 0xB0, 0x00, id, 0x00};
                Bytes answer;
                for (size_t round = 0; round < kRounds; ++round) {
                    const ScopedTransaction outer(own);
                    {
                        const ScopedTransaction inner(own);
                        own->Transmit(command, answer, false);
                    }
                    // Invites the others in between the two commands, right after the inner
                    // transaction has ended. Only the outer one keeps them out.
                    std::this_thread::yield();
                    own->Transmit(command, answer, false);
                }
            });
        }
    }
    // The threads have been joined at the end of the block above, so the list is complete: 2 * 4 *
    // 100 = 800 commands.
    const auto commands = card->Commands();
    ASSERT_EQ(commands.size(), 2 * kThreads * kRounds);
    // Both commands of a round must stand side by side; a pair that differs means that another
    // thread got in between.
    for (size_t i = 0; i < commands.size(); i += 2)
        ASSERT_EQ(commands[i], commands[i + 1]) << i;
}

} // namespace
} // namespace vk::test
