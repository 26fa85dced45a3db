// An RSA or EC public key of the PKI applet.
#pragma once

#include "Applets/Quarn/TokenObjects/KeyObject.h"

namespace vk {

class PublicKey final : public KeyObject
{
public:
    // The bounds are inclusive, which makes 30 identifiers. GetKeyFileId asserts this range, and
    // its offset must keep the key files clear of those of private and secret keys.
    static constexpr uint16_t MIN_PUBLIC_KEY_EF_FID = 0x0140;
    static constexpr uint16_t MAX_PUBLIC_KEY_EF_FID = 0x015D;
    static constexpr FileIdRange kFiles{MIN_PUBLIC_KEY_EF_FID, MAX_PUBLIC_KEY_EF_FID};

    using KeyObject::KeyObject;

    void CompleteAttributes() override;
    void InitGeneratedKey(CK_MECHANISM_TYPE mechanism) override;

private:
    std::span<const BoolDefault> GetBoolDefaults() const override;
    uint16_t GetKeyFileId(uint16_t fileId) const override;
    Bytes BuildKeyHeader() const override;
};

} // namespace vk
