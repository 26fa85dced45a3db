// The fixture for tests that go through the module's entry points to simulated cards.
#pragma once

#include "Support/Client.h"
#include "Support/TestToken.h"
#include "sim/Kinds.h"
#include "sim/Service.h"

namespace vk::test {

// Starts without readers and with the module not initialised, and leaves things so.
class ModuleTest : public testing::Test
{
public:
    static constexpr const char* kReader = "Test reader 0";
    static constexpr const char* kSecondReader = "Test reader 1";

    ModuleTest();
    ~ModuleTest() override;

    void Initialize(CK_FLAGS flags = 0);
    void Finalize();
    // As the next application would find things: the cards keep their contents, the module remembers nothing.
    void Restart(CK_FLAGS flags = 0);

    // These plug in the reader if need be and, after Initialize, return once the module has dealt with the change.
    sim::Card& Insert(const std::shared_ptr<sim::Card>& card, const std::string& reader = kReader);
    // A ready-made card, with the settings that it needs put into the environment.
    sim::Card& Insert(std::string_view kind, const std::string& reader = kReader,
                      sim::Protocol protocol = sim::Protocol::T1);
    TestToken& InsertTestToken(const std::string& reader = kReader, sim::Protocol protocol = sim::Protocol::T1);
    std::shared_ptr<sim::Card> Pull(const std::string& reader = kReader);

    // Waits until the module has dealt with every change of readers and cards so far.
    void Settle() const;
    // Settles, then takes all queued events.
    Slots TakeSlotEvents() const;

private:
    bool m_Initialized = false;
    std::vector<std::shared_ptr<sim::Card>> m_Cards; // A test may still look at a card that it has pulled.
};

// Starts initialised, with a test token in slot 0 and a read-write session on it. Nobody is logged in.
class TestTokenTest : public ModuleTest
{
public:
    TestToken& token = InsertTestToken();
    Session session = Open();

private:
    Session Open();
};

} // namespace vk::test
