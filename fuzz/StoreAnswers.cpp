// A data-store card whose answers the input decides, on either protocol, while an application reads, logs in,
// writes public and private objects, renames the token and logs out.
#include "fuzz/Fuzz.h"
#include "sim/DataStore/DataStoreApplet.h"

namespace vk::fuzz {
namespace {

void Exercise(Input& input)
{
    const auto protocol = input.Byte() & 1 ? sim::Protocol::T0 : sim::Protocol::T1;
    const auto card = sim::store::MakeReadyCard(protocol);
    card->SetHook(Spoiler(input));

    const Run run(card);
    const auto slot = run.Slot();
    if (!slot)
        return;
    ReadToken(*slot);
    const auto session = Open(*slot);
    if (!session)
        return;
    WriteData(*session, false);
    Login(*session);
    WriteData(*session, false);
    WriteData(*session, true);
    const std::string_view label = "Renamed store";
    Control(*slot, VK_CTRL_SET_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size()));
    Functions().C_Logout(*session);
    ReadAll(*session);
    Functions().C_CloseSession(*session);
}

} // namespace
} // namespace vk::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sim::ApplySettings("store");
    return 0;
}

VK_FUZZ_TARGET(vk::fuzz::Exercise)
