// An FX2 card whose answers the input decides, with and without its protected channel, whose answers the input
// decides in the clear too. The channel opens at each login from the PIN, or at once on the host's key pair, which
// the SO puts on the token beside a new key pair of the card's own.
#include "fuzz/Fuzz.h"
#include "sim/Ferrox2/Fx2Applet.h"
#include "sim/Gost.h"

#include <algorithm>

namespace vk::fuzz {
namespace {

enum class Setup
{
    Plain,
    Channel,
    ConfirmedChannel,
    ChannelRequired,
    KeyedChannel,
    ConfirmedKeyedChannel,
    Count
};

// The host's half of a channel opened on a key; the same pair in every run.
const sim::gost::KeyPair& HostKey()
{
    static const sim::gost::KeyPair pair =
        sim::gost::MakeKeyPair(sim::gost::Curve::A, sim::Bytes(sim::gost::kKeySize, 0x5C));
    return pair;
}

// As the SO: the host's public key onto the token, a new key pair for the card, the channel on both, and the user's
// PIN set anew through it. The channel outlives the SO's login.
void OpenOnKey(CK_SLOT_ID slot, CK_SESSION_HANDLE session, bool confirmationMode)
{
    if (Login(session, CKU_SO, sim::kSoPin) != CKR_OK)
        return;
    Template hostKey;
    hostKey.Add(CKA_CLASS, CK_ULONG{CKO_PUBLIC_KEY})
        .Add(CKA_KEY_TYPE, CK_ULONG{CKK_GOSTR3410})
        .Add(CKA_TOKEN, true)
        .Add(CKA_VERIFY, true)
        .Add(CKA_GOSTR3410_PARAMS, sim::FromHex("06 07 2A 85 03 02 02 23 01"))
        .Add(CKA_GOSTR3411_PARAMS, sim::FromHex("06 07 2A 85 03 02 02 1E 01"))
        .Add(CKA_VALUE, sim::gost::ReverseHalves(HostKey().point));
    const auto key = Create(session, hostKey.Get());
    CK_MECHANISM cardKey{CKM_GOSTR3410, nullptr, 0};
    Control(slot, VK_CTRL_FX2_CREATE_SM_KEY_PAIR, &cardKey, sizeof cardKey);
    if (key) {
        ChannelSettings settings{CK_TRUE, confirmationMode, *key, {}};
        std::ranges::copy(HostKey().secret, settings.hostPrivateKey);
        Control(slot, VK_CTRL_FX2_SET_PROTECTED_CHANNEL, &settings, sizeof settings);
    }
    InitPin(session);
    Functions().C_Logout(session);
}

void Exercise(Input& input)
{
    const auto setup = static_cast<Setup>(input.Choose(static_cast<size_t>(Setup::Count)));
    const bool onKey = setup == Setup::KeyedChannel || setup == Setup::ConfirmedKeyedChannel;
    const auto card = sim::fx2::MakeReadyCard();
    auto& applet = card->Get<sim::Fx2Applet>();
    applet.random = sim::fx2::RepeatableRandom();
    applet.channelRequired = setup == Setup::ChannelRequired;
    applet.alter = ClearSpoiler(input);
    card->SetHook(Spoiler(input));

    const Run run(card);
    const auto slot = run.Slot();
    if (!slot)
        return;
    ReadToken(*slot);
    if (setup != Setup::Plain && !onKey) {
        ChannelSettings settings{CK_TRUE, setup == Setup::ConfirmedChannel, 0, {}};
        Control(*slot, VK_CTRL_FX2_SET_PROTECTED_CHANNEL, &settings, sizeof settings);
    }
    const auto session = Open(*slot);
    if (!session)
        return;
    if (onKey)
        OpenOnKey(*slot, *session, setup == Setup::ConfirmedKeyedChannel);
    ReadAroundLogin(*session);
    UseGostPair(*session);
    WriteData(*session, true);

    ExtendedInfo info{};
    Control(*slot, VK_CTRL_FX2_GET_EXTENDED_INFO, &info, sizeof info);
    sim::Bytes checksum(32);
    Control(*slot, VK_CTRL_FX2_GET_CHECKSUM, checksum.data(), static_cast<CK_ULONG>(checksum.size()));
    sim::Bytes random(40);
    Functions().C_GenerateRandom(*session, random.data(), static_cast<CK_ULONG>(random.size()));
    if (onKey) {
        ChannelSettings closing{};
        Control(*slot, VK_CTRL_FX2_SET_PROTECTED_CHANNEL, &closing, sizeof closing);
    }
    Functions().C_Logout(*session);
    Functions().C_CloseSession(*session);
}

} // namespace
} // namespace vk::fuzz

VK_FUZZ_TARGET(vk::fuzz::Exercise)
