// An FX2 card whose answers the input decides, with and without its protected channel, whose answers the input
// decides in the clear too.
#include "fuzz/Fuzz.h"
#include "sim/Ferrox2/Fx2Applet.h"

namespace vk::fuzz {
namespace {

enum class Setup
{
    Plain,
    Channel,
    ConfirmedChannel,
    ChannelRequired,
    Count
};

void Exercise(Input& input)
{
    const auto setup = static_cast<Setup>(input.Choose(static_cast<size_t>(Setup::Count)));
    const auto card = sim::fx2::MakeReadyCard();
    auto& applet = card->Get<sim::Fx2Applet>();
    applet.random = sim::fx2::RepeatableRandom();
    applet.channelRequired = setup == Setup::ChannelRequired;
    applet.alter = [&input](const sim::Command&, sim::Answer answer) {
        Spoil(input, answer);
        return answer;
    };
    card->SetHook(Spoiler(input));

    const Run run(card);
    const auto slot = run.Slot();
    if (!slot)
        return;
    ReadToken(*slot);
    if (setup != Setup::Plain) {
        ChannelSettings settings{CK_TRUE, setup == Setup::ConfirmedChannel, 0, {}};
        Control(*slot, VK_CTRL_FX2_SET_PROTECTED_CHANNEL, &settings, sizeof settings);
    }
    const auto session = Open(*slot);
    if (!session)
        return;
    ReadAll(*session);
    Login(*session);
    ReadAll(*session);
    UseGostPair(*session);
    WriteData(*session, true);

    ExtendedInfo info{};
    Control(*slot, VK_CTRL_FX2_GET_EXTENDED_INFO, &info, sizeof info);
    sim::Bytes checksum(32);
    Control(*slot, VK_CTRL_FX2_GET_CHECKSUM, checksum.data(), static_cast<CK_ULONG>(checksum.size()));
    sim::Bytes random(40);
    Functions().C_GenerateRandom(*session, random.data(), static_cast<CK_ULONG>(random.size()));
    Functions().C_Logout(*session);
    Functions().C_CloseSession(*session);
}

} // namespace
} // namespace vk::fuzz

VK_FUZZ_TARGET(vk::fuzz::Exercise)
