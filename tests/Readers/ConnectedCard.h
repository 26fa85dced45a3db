// The fixture for tests below the slots: one sender, connected to a card whose answers the test dictates.
#pragma once

#include "SC/WinSCard/Pcsc.h"

#include "SC/SCManager.h"
#include "Support/Client.h"
#include "Support/LogCapture.h"
#include "sim/Service.h"

#include <deque>

namespace vk::test {

namespace service = sim::service;
using service::Call;

// Gives these answers in turn, and the last one from then on.
inline sim::Hook Answers(std::deque<std::string> answers)
{
    return [answers](ByteView, const sim::Execute&) mutable {
        const std::string answer = answers.front();
        if (answers.size() > 1)
            answers.pop_front();
        return sim::FromHex(answer);
    };
}

inline std::vector<sim::Bytes> HexList(const std::vector<std::string>& texts)
{
    std::vector<sim::Bytes> list;
    for (const std::string& text : texts)
        list.push_back(sim::FromHex(text));
    return list;
}

class ConnectedCard : public testing::Test
{
public:
    static constexpr const char* kReader = "Reader";

    ConnectedCard()
    {
        service::Reset();
        Connect(std::make_shared<sim::Card>());
    }

    void Connect(std::shared_ptr<sim::Card> newCard)
    {
        card = std::move(newCard);
        service::Insert(kReader, card);
        sender = CreateSender(manager, kReader);
    }

    void Transact()
    {
        const ScopedTransaction transaction(sender);
        EXPECT_EQ(service::OpenTransactions(), 1U);
        sender->Transmit("00 B0 00 00 00"_hex, response, false);
    }

    std::shared_ptr<SCManager> manager = CreateManager();
    std::shared_ptr<sim::Card> card;
    std::shared_ptr<SCSender> sender;
    Bytes response;
};

} // namespace vk::test
