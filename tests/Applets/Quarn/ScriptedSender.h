// A card that says what the test tells it to, for the layers below the driver.
#pragma once

#include "Applets/Quarn/QuarnAPDU.h"
#include "Support/Expect.h"
#include "Support/Hex.h"

#include <deque>

namespace vk::test {

// Commands in the form of ToHex, so that a mismatch can be read.
using Commands = std::vector<std::string>;

inline Commands Listed(std::initializer_list<std::string> commands)
{
    Commands listed;
    for (const std::string& command : commands)
        listed.push_back(ToHex(Hex(command)));
    return listed;
}

class ScriptedSender : public SCSender
{
public:
    ScriptedSender() : SCSender("Scripted reader") {}

    // Queues answers, each with its status word. An empty one is a failed transmission.
    void Reply(std::initializer_list<std::string> answers)
    {
        for (const std::string& answer : answers)
            m_Answers.push_back(Hex(answer));
    }
    Commands TakeCommands() { return std::exchange(m_Commands, {}); }

    StatusWord DoTransmit(ByteView command, Bytes& response, bool) override
    {
        m_Commands.push_back(ToHex(command));
        response = afterScript;
        if (!m_Answers.empty()) {
            response = m_Answers.front();
            m_Answers.pop_front();
        }
        LogHexDump("C-APDU", command);
        LogHexDump("R-APDU", response);
        Require(response.size() >= 2, CKR_FUNCTION_FAILED);
        return response[response.size() - 2] << 8 | response.back();
    }
    bool IsT1() const override { return true; }
    Bytes GetATR() override { return {}; }
    Bytes Control(uint32_t, ByteView) override { return {}; }

    Bytes afterScript = Hex("9000");

private:
    void DoBeginTransaction() override {}
    void DoEndTransaction() override {}

    std::deque<Bytes> m_Answers;
    Commands m_Commands;
};

class ScriptedCardTest : public testing::Test
{
public:
    const std::shared_ptr<ScriptedSender> card = std::make_shared<ScriptedSender>();
    QuarnAPDU apdu{card};
};

// `count` times the byte, in hex.
inline std::string Times(size_t count, uint8_t byte)
{
    return ToHex(Bytes(count, byte));
}

} // namespace vk::test
