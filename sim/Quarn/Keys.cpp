#include "sim/Quarn/Keys.h"

namespace sim::quarn {

const Bytes& Part(const KeyParts& key, uint8_t tag)
{
    const auto found = key.find(tag);
    Require(found != key.end(), sw::kConditionsNotSatisfied);
    return found->second;
}

KeyParts ParseKeyParts(ByteView objects, uint8_t lastTag)
{
    KeyParts key;
    for (const Tlv& object : ParseTlvs(objects))
        Require(object.tag >= 0x90 && object.tag <= lastTag &&
                    key.emplace(static_cast<uint8_t>(object.tag), object.value).second,
                sw::kWrongData);
    return key;
}

} // namespace sim::quarn
