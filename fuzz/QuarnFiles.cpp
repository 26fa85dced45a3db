// The files of a Quarn card as the input writes them. The module first fills the card with objects; then one file
// under the PKCS#11 directory (objects, token information, container map, cache) takes the input's contents, and an
// application reads and uses all that the token holds.
#include "fuzz/Fuzz.h"
#include "sim/Quarn/QuarnApplet.h"

namespace vk::fuzz {
namespace {

struct Filled
{
    sim::quarn::Files files;
    std::vector<sim::Bytes> paths; // of the elementary files that the input may replace
};

const Filled& Original()
{
    static const Filled filled = [] {
        const auto card = sim::quarn::MakeReadyCard();
        Populate(card, CKK_EC);
        Filled result{card->Get<sim::QuarnApplet>().files, {}};
        for (const auto& [path, file] : result.files) {
            if (file.type == sim::quarn::FileType::Elementary && sim::StartsWith(path, sim::FromHex("3F00 3000")))
                result.paths.push_back(path);
        }
        return result;
    }();
    return filled;
}

void Exercise(Input& input)
{
    const Filled& original = Original();
    const auto card = sim::quarn::MakeReadyCard();
    auto& applet = card->Get<sim::QuarnApplet>();
    applet.files = original.files;
    applet.files.at(original.paths[input.Choose(original.paths.size())]).data = input.Rest();
    const Run run(card);
    UseStoredObjects(run);
}

} // namespace
} // namespace vk::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sim::ApplySettings("quarn");
    // Each file as it stands.
    std::vector<sim::Bytes> seeds;
    for (const sim::Bytes& path : vk::fuzz::Original().paths)
        seeds.push_back(
            sim::Join(sim::Bytes{static_cast<uint8_t>(seeds.size())}, vk::fuzz::Original().files.at(path).data));
    vk::fuzz::OfferSeeds(seeds);
    return 0;
}

VK_FUZZ_TARGET(vk::fuzz::Exercise)
