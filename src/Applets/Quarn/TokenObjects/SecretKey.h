// A triple-DES or AES key of the PKI applet.
#pragma once

#include "Applets/Quarn/TokenObjects/KeyObject.h"

namespace vk {

class SecretKey final : public KeyObject
{
public:
    // The bounds are inclusive. Changing them means checking that the shifted key file numbers
    // stay clear of those that PublicKey and PrivateKey produce.
    static constexpr uint16_t MIN_SECRET_KEY_EF_FID = 0x0340;
    static constexpr uint16_t MAX_SECRET_KEY_EF_FID = 0x0360;
    static constexpr FileIdRange kFiles{MIN_SECRET_KEY_EF_FID, MAX_SECRET_KEY_EF_FID};

    using KeyObject::KeyObject;

    void CompleteAttributes() override;
    void InitGeneratedKey(CK_MECHANISM_TYPE mechanism) override;

private:
    std::span<const BoolDefault> GetBoolDefaults() const override;
    // CKA_VALUE is among the attributes, so IsSecret must hold even for an object in the public
    // directory.
    bool MayHoldKeyMaterial() const override { return true; }
    uint16_t GetKeyFileId(uint16_t fileId) const override;
    Bytes BuildKeyHeader() const override;
    void BuildKeyInfo(TlvObject& fcp) const override;
};

} // namespace vk
