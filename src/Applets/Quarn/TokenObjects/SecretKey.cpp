/*
 * Sizes triple-DES and AES keys, whether supplied or to be generated, and puts their value into
 * the key file. A supplied key takes its size from CKA_VALUE, a generated one from the mechanism
 * or CKA_VALUE_LEN. The key type later selects the header, so generation sets it from the
 * mechanism.
 */
#include "Applets/Quarn/TokenObjects/SecretKey.h"

#include "Tools/Error.h"

namespace vk {

void SecretKey::CompleteAttributes()
{
    // The key type is not looked at here: an unsupported one is refused in BuildKeyHeader, when
    // the object file already exists and Create has to roll it back.
    SetKeySize(GetAttribute(CKA_VALUE).size());
    AddClassDefaults();
}

void SecretKey::InitGeneratedKey(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
    case CKM_DES2_KEY_GEN:
        SetAttributeLong(CKA_KEY_TYPE, CKK_DES2);
        SetKeySize(16);
        break;
    case CKM_DES3_KEY_GEN:
        SetAttributeLong(CKA_KEY_TYPE, CKK_DES3);
        SetKeySize(24);
        break;
    case CKM_AES_KEY_GEN:
        SetAttributeLong(CKA_KEY_TYPE, CKK_AES);
        SetKeySize(GetAttributeLong(CKA_VALUE_LEN));
        break;
    default:
        RefuseMechanism(mechanism);
    }
    AddClassDefaults();
}

std::span<const TokenObject::BoolDefault> SecretKey::GetBoolDefaults() const
{
    // clang-format off
    static constexpr BoolDefault kDefaults[] = {
        {CKA_PRIVATE,           true},
        {CKA_MODIFIABLE,        true},
        {CKA_VK_OBJECT_FLAG,    false},
        {CKA_SENSITIVE,         false},
        {CKA_ENCRYPT,           true},
        {CKA_DECRYPT,           true},
        {CKA_WRAP,              false},
        {CKA_UNWRAP,            true},
        {CKA_DERIVE,            false},
        {CKA_EXTRACTABLE,       true},
        {CKA_NEVER_EXTRACTABLE, false},
        {CKA_ALWAYS_SENSITIVE,  false},
        {CKA_WRAP_WITH_TRUSTED, false},
    };
    // clang-format on
    return kDefaults;
}

uint16_t SecretKey::GetKeyFileId(uint16_t fileId) const
{
    Assert(kFiles.Contains(fileId),
           "(fid >= SecretKey::MIN_SECRET_KEY_EF_FID) && (fid <= SecretKey::MAX_SECRET_KEY_EF_FID)");
    // The first identifier, 0x0340, gives key file 0x00C1, above those of the public keys.
    return fileId - 0x027F;
}

Bytes SecretKey::BuildKeyHeader() const
{
    switch (const CK_KEY_TYPE keyType = GetAttributeLong(CKA_KEY_TYPE)) {
    case CKK_DES2:
    case CKK_DES3:
        return ToBytes("01 0F 10 00 30"_hex);
    case CKK_AES:
        return ToBytes("01 0F 11 00 30"_hex);
    default:
        Log("%s: Wrong key type 0x%X\n", keyType);
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
}

void SecretKey::BuildKeyInfo(TlvObject& fcp) const
{
    // Replaces the RSA and EC form of the base class: the value goes straight into the control
    // parameters, with no key template around it.
    constexpr uint8_t kTagKeyValue = 0x82;
    AppendTlv(fcp, kTagKeyValue, GetAttribute(CKA_VALUE));
}

} // namespace vk
