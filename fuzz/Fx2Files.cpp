// The object files of an FX2 card as the input writes them. The module first fills the card with objects; then one
// of their files takes the input's contents, and an application reads and uses all that the token holds.
#include "fuzz/Fuzz.h"
#include "sim/Ferrox2/Fx2Applet.h"

namespace vk::fuzz {
namespace {

const sim::Fx2Applet& Original()
{
    static const sim::Fx2Applet filled = [] {
        const auto card = sim::fx2::MakeReadyCard();
        Populate(card, CKK_GOSTR3410);
        return card->Get<sim::Fx2Applet>();
    }();
    return filled;
}

void Exercise(Input& input)
{
    const auto card = sim::fx2::MakeReadyCard();
    auto& applet = card->Get<sim::Fx2Applet>();
    applet.files = Original().files;
    applet.keys = Original().keys;
    ReplaceOneFile(applet.files, input);
    const Run run(card);
    UseStoredObjects(run);
}

} // namespace
} // namespace vk::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Each file as it stands.
    std::vector<sim::Bytes> seeds;
    for (const auto& [id, file] : vk::fuzz::Original().files)
        seeds.push_back(sim::Join(sim::Bytes{static_cast<uint8_t>(seeds.size())}, file.data));
    vk::fuzz::OfferSeeds(seeds);
    return 0;
}

VK_FUZZ_TARGET(vk::fuzz::Exercise)
