// The file in which the PKI applet keeps an object: a header, one record for each attribute, and a change stamp.
#pragma once

#include "AttributeList.h"

namespace vk {

constexpr size_t kStampSize = 4;

// Logs each type that a record cannot name, and is false when there is one.
[[nodiscard]] bool CheckAttributeTypes(const AttributeList& attributes);

// Leaves out the key material that belongs in the key file alone. With `raw` the object's class plays no part.
Bytes PackAttributes(const AttributeList& attributes, uint8_t format, uint16_t fileId, uint32_t stamp, bool raw);
AttributeList UnpackAttributes(ByteView file);

} // namespace vk
