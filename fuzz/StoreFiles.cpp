// The files of a data-store card as the input writes them. The module first fills the card with objects; then one
// file, the directory among them, takes the input's contents, and an application reads and writes the token.
#include "fuzz/Fuzz.h"
#include "sim/DataStore/DataStoreApplet.h"

namespace vk::fuzz {
namespace {

const std::map<uint16_t, sim::DataStoreApplet::File>& Original()
{
    static const auto filled = [] {
        const auto card = sim::store::MakeReadyCard();
        Populate(card, CKK_VENDOR_DEFINED);
        return card->Get<sim::DataStoreApplet>().files;
    }();
    return filled;
}

void Exercise(Input& input)
{
    const auto card = sim::store::MakeReadyCard();
    auto& applet = card->Get<sim::DataStoreApplet>();
    applet.files = Original();
    ReplaceOneFile(applet.files, input);
    const Run run(card);
    UseStoredObjects(run);
}

} // namespace
} // namespace vk::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sim::ApplySettings("store");
    // Each file as it stands.
    std::vector<sim::Bytes> seeds;
    for (const auto& [index, file] : vk::fuzz::Original())
        seeds.push_back(sim::Join(sim::Bytes{static_cast<uint8_t>(seeds.size())}, file.data));
    vk::fuzz::OfferSeeds(seeds);
    return 0;
}

VK_FUZZ_TARGET(vk::fuzz::Exercise)
