// A CKO_DATA object of the PKI applet.
#pragma once

#include "Applets/Quarn/TokenObjects/TokenObject.h"

namespace vk {

class DataObject final : public TokenObject
{
public:
    static constexpr FileIdRange kFiles{0x0600, 0x06FF};

    using TokenObject::TokenObject;

private:
    std::span<const BoolDefault> GetBoolDefaults() const override;
};

} // namespace vk
