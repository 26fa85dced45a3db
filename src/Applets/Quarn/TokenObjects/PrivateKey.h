// An RSA or EC private key of the PKI applet.
#pragma once

#include "Applets/Quarn/TokenObjects/KeyObject.h"

namespace vk {

class PrivateKey final : public KeyObject
{
public:
    // Four ranges of 30 identifiers each, with no overlap. GetKeyFileId subtracts a fixed offset
    // from each, so moving a range means checking that the key files still do not collide.
    static constexpr FileIdRange kSigningFiles{0x0260, 0x027D};
    static constexpr FileIdRange kSigningContainerFiles{0x0220, 0x023D};
    static constexpr FileIdRange kDecryptionFiles{0x0240, 0x025D};
    static constexpr FileIdRange kDecryptionContainerFiles{0x0200, 0x021D};

    using KeyObject::KeyObject;

    void CompleteAttributes() override;
    void InitGeneratedKey(CK_MECHANISM_TYPE mechanism) override;

private:
    std::span<const BoolDefault> GetBoolDefaults() const override;
    // Makes IsSecret true in whichever directory the object lies.
    bool MayHoldKeyMaterial() const override { return true; }
    uint16_t GetKeyFileId(uint16_t fileId) const override;
    Bytes BuildKeyHeader() const override;

    void CompleteRsaKey();
};

} // namespace vk
