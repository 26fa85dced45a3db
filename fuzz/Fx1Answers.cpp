// An FX1 card whose answers the input decides: alone on either protocol, with its companion applet making room for
// a PIN, behind the trusted-input reader, and behind the pinpad reader, whose own answers the input decides too.
#include "fuzz/Fuzz.h"
#include "sim/Ferrox/FerroxApplet.h"
#include "sim/Ferrox/TrustedInputReader.h"
#include "sim/PinpadReader.h"

namespace vk::fuzz {
namespace {

// The first byte of the input modulo Count, which is 6, chooses the setup: 9 gives 9 % 6 = 3,
// TrustedInput. A new setup goes before Count, and it changes which setup the existing inputs
// choose.
enum class Setup
{
    T1,
    T0,
    Companion,
    TrustedInput,
    Pinpad,
    TrustedInputAndPinpad,
    Count
};

// The pinpad reader is made first, so that with both of them the trusted-input reader is built
// around it and stands outermost. Each keeps its own hook, and all hooks draw on the one input, so
// the order in which answers arrive decides which byte falls to which.
std::shared_ptr<sim::Reader> ReaderFor(Setup setup, Input& input)
{
    std::shared_ptr<sim::Reader> reader = std::make_shared<sim::Reader>();
    if (setup == Setup::Pinpad || setup == Setup::TrustedInputAndPinpad) {
        const auto pinpad = std::make_shared<sim::PinpadReader>();
        // Typed ahead, because nothing types a PIN once the run is under way.
        for (int entry = 0; entry < 4; ++entry)
            pinpad->Type(kUserPin);
        pinpad->SetHook(Spoiler(input));
        reader = pinpad;
    }
    if (setup == Setup::TrustedInput || setup == Setup::TrustedInputAndPinpad) {
        const auto trusted = std::make_shared<sim::TrustedInputReader>(reader);
        trusted->SetHook(Spoiler(input));
        reader = trusted;
    }
    return reader;
}

void Exercise(Input& input)
{
    const auto setup = static_cast<Setup>(input.Choose(static_cast<size_t>(Setup::Count)));
    const bool pinpad = setup == Setup::Pinpad || setup == Setup::TrustedInputAndPinpad;
    const auto card = sim::fx1::MakeReadyCard(
        {.protocol = setup == Setup::T0 ? sim::Protocol::T0 : sim::Protocol::T1, .pinpadOnly = pinpad});
    // Apart from this fault, the setup is the same as T1: the same protocol and a plain reader.
    if (setup == Setup::Companion)
        card->Get<sim::FerroxApplet>().faults.crampedVerification = 0x6D31;
    // Set before the run is made, so that the answers which the module gets while it initialises
    // take their bytes from the input too.
    card->SetHook(Spoiler(input));

    const Run run(card, ReaderFor(setup, input));
    const auto slot = run.Slot();
    if (!slot)
        return;
    ReadToken(*slot);
    const auto session = Open(*slot);
    if (!session)
        return;
    ReadAroundLogin(*session);
    UseGostPair(*session);
    WriteData(*session, false);

    ChequeCounters counters{};
    Control(*slot, VK_CTRL_FX1_GET_COUNTERS, &counters, sizeof counters);
    if (pinpad) {
        VascoReaderProperties properties{};
        Control(*slot, VK_CTRL_GET_PROPERTIES, &properties, sizeof properties);
        Control(*slot, VK_CTRL_YOLM_START, nullptr, 0);
        const std::string_view text = "Pay 100 to account 12345";
        VascoDisplayText display{7, text.data(), static_cast<CK_ULONG>(text.size())};
        // The size given is the text's length plus 5, here 24 + 5 = 29, and not that of the
        // structure.
        Control(*slot, VK_CTRL_YOLM_DISPLAY, &display, display.ulTextLen + 5);
        sim::Bytes result(256);
        Control(*slot, VK_CTRL_YOLM_STOP, result.data(), static_cast<CK_ULONG>(result.size()));
    }
    Functions().C_Logout(*session);
    Functions().C_CloseSession(*session);
}

} // namespace
} // namespace vk::fuzz

// The input lives in the entry point's frame and so outlasts the run, as the hooks that read from
// it require.
VK_FUZZ_TARGET(vk::fuzz::Exercise)
