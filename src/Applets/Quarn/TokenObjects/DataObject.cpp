/*
 * Gives data objects their boolean defaults; the rest of their behaviour is inherited from
 * TokenObject.
 */
#include "Applets/Quarn/TokenObjects/DataObject.h"

namespace vk {

std::span<const TokenObject::BoolDefault> DataObject::GetBoolDefaults() const
{
    static constexpr BoolDefault kDefaults[] = {
        {CKA_PRIVATE, false},
        {CKA_MODIFIABLE, true},
    };
    return kDefaults;
}

} // namespace vk
