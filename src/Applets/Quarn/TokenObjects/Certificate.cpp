/*
 * Fills in what a certificate's creator left out before the object is written: boolean defaults
 * come from a table, the rest from fixed values, and attributes that were supplied stay as they
 * are.
 */
#include "Applets/Quarn/TokenObjects/Certificate.h"

namespace vk {

void Certificate::CompleteAttributes()
{
    constexpr size_t kHashSize = 20;

    AddClassDefaults();
    // The copy must follow AddClassDefaults: SetAttributes puts it back whole, and an earlier copy
    // would lose the defaults.
    AttributeList attributes = GetAttributes();
    attributes.SetAttributeIfAbsent(CKA_SERIAL_NUMBER, {});
    attributes.SetAttributeIfAbsent(CKA_ID, {});
    attributes.SetAttributeBoolIfAbsent(CKA_VK_OBJECT_FLAG, true);
    attributes.SetAttributeIfAbsent(CKA_VK_OBJECT_HASH, Bytes(kHashSize));
    SetAttributes(std::move(attributes));
}

std::span<const TokenObject::BoolDefault> Certificate::GetBoolDefaults() const
{
    static constexpr BoolDefault kDefaults[] = {
        {CKA_PRIVATE, false},
        {CKA_MODIFIABLE, true},
        {CKA_TRUSTED, false},
    };
    return kDefaults;
}

std::optional<Bytes> Certificate::GetClassDefaultAttribute(CK_ATTRIBUTE_TYPE type) const
{
    if (type == CKA_SERIAL_NUMBER || type == CKA_ID)
        return Bytes();
    return TokenObject::GetClassDefaultAttribute(type);
}

} // namespace vk
