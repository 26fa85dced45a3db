// The objects of an FX1 card as the input writes them. The module first fills the card with objects; then one
// attribute of one of them takes the input's value, or a new attribute of the input's type is added, and an
// application reads and uses all that the token holds.
#include "fuzz/Fuzz.h"
#include "sim/Ferrox/FerroxApplet.h"

namespace vk::fuzz {
namespace {

const std::map<uint16_t, sim::fx1::Object>& Original()
{
    static const auto filled = [] {
        const auto card = sim::fx1::MakeReadyCard();
        Populate(card, CKK_GOSTR3410);
        return card->Get<sim::FerroxApplet>().objects;
    }();
    return filled;
}

void Exercise(Input& input)
{
    const auto card = sim::fx1::MakeReadyCard();
    auto& applet = card->Get<sim::FerroxApplet>();
    applet.objects = Original();
    applet.nextId = static_cast<uint16_t>(applet.objects.rbegin()->first + 1);
    auto object = applet.objects.begin();
    std::advance(object, input.Choose(applet.objects.size()));
    sim::fx1::Attributes& attributes = object->second.attributes;
    const size_t choice = input.Choose(attributes.size() + 1);
    if (choice == attributes.size()) {
        const uint32_t type = input.Long();
        attributes[type] = input.Rest();
    } else {
        auto attribute = attributes.begin();
        std::advance(attribute, choice);
        attribute->second = input.Rest();
    }
    const Run run(card);
    UseStoredObjects(run);
}

} // namespace
} // namespace vk::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Each attribute of each object, as it stands.
    std::vector<sim::Bytes> seeds;
    uint8_t object = 0;
    for (const auto& entry : vk::fuzz::Original()) {
        uint8_t attribute = 0;
        for (const auto& [type, value] : entry.second.attributes)
            seeds.push_back(sim::Join(sim::Bytes{object, attribute++}, value));
        ++object;
    }
    vk::fuzz::OfferSeeds(seeds);
    return 0;
}

VK_FUZZ_TARGET(vk::fuzz::Exercise)
