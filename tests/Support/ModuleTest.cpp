/*
 * Drives the module through its entry points while simulated readers and cards change underneath.
 * The simulated service is reset before and after each test. Once Initialize has succeeded, Insert
 * and Pull end by waiting in Settle, so that a test sees the module after the change and not
 * during it.
 */
#include "Support/ModuleTest.h"

#include "API.h"
#include "Support/TestApplet.h"

namespace vk::test {

ModuleTest::ModuleTest()
{
    sim::service::Reset();
    API::Instance().GetSlotManager().GetAppletFactory().AddCreator(VK_APPLET_UNHANDLED, TestApplet::Create,
                                                                   "class TestApplet");
}

ModuleTest::~ModuleTest()
{
    // The result is ignored because a test may have finalized the module already or never
    // initialized it, and a destructor must not throw.
    C_Finalize(nullptr);
    sim::service::Reset();
}

void ModuleTest::Initialize(CK_FLAGS flags)
{
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = flags;
    Check(Functions().C_Initialize(&arguments), "C_Initialize");
    m_Initialized = true;
}

void ModuleTest::Finalize()
{
    // Cleared first, so that Settle no longer waits for the module even if Check throws.
    m_Initialized = false;
    Check(Functions().C_Finalize(nullptr), "C_Finalize");
}

void ModuleTest::Restart(CK_FLAGS flags)
{
    Finalize();
    Initialize(flags);
}

sim::Card& ModuleTest::Insert(const std::shared_ptr<sim::Card>& card, const std::string& reader)
{
    m_Cards.push_back(card);
    sim::service::Insert(reader, card);
    Settle();
    return *card;
}

sim::Card& ModuleTest::Insert(std::string_view kind, const std::string& reader, sim::Protocol protocol)
{
    sim::ApplySettings(kind);
    return Insert(sim::MakeCard(kind, protocol), reader);
}

TestToken& ModuleTest::InsertTestToken(const std::string& reader, sim::Protocol protocol)
{
    return Insert(MakeTestCard(protocol), reader).Get<TestToken>();
}

std::shared_ptr<sim::Card> ModuleTest::Pull(const std::string& reader)
{
    auto card = sim::service::Pull(reader);
    Settle();
    return card;
}

void ModuleTest::Settle() const
{
    if (m_Initialized && !sim::service::WaitUntilWatched())
        throw std::runtime_error("The module does not watch the readers");
}

Slots ModuleTest::TakeSlotEvents() const
{
    Settle();
    Slots slots;
    while (const auto slot = PollSlotEvent())
        slots.push_back(*slot);
    return slots;
}

Session TestTokenTest::Open()
{
    // This runs as the initializer of `session`. Members are initialized in the order of their
    // declaration, so the token is already inserted when the module starts.
    Initialize();
    return Session();
}

} // namespace vk::test
