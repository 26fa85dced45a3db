// A CKO_CERTIFICATE object of the PKI applet.
#pragma once

#include "Applets/Quarn/TokenObjects/TokenObject.h"

namespace vk {

class Certificate final : public TokenObject
{
public:
    // The two ranges share no identifier, so a file's number alone tells which of them it belongs
    // to.
    static constexpr FileIdRange kFiles{0x0440, 0x04FF};
    static constexpr FileIdRange kContainerFiles{0x8400, 0x84FF};

    using TokenObject::TokenObject;

    void CompleteAttributes() override;

private:
    std::span<const BoolDefault> GetBoolDefaults() const override;
    // Extends the boolean table with two attributes whose default is empty.
    std::optional<Bytes> GetClassDefaultAttribute(CK_ATTRIBUTE_TYPE type) const override;
};

} // namespace vk
