// Attributes as the FX1 applet stores them (card form) and as applications see them (token form).
#pragma once

#include "Applets/Ferrox/FX1Apdu.h"

namespace vk::FX1 {

// The applet sets CKA_UNWRAP itself, so the application's value is kept under this type.
constexpr CK_ATTRIBUTE_TYPE FX1_ATTR_UNWRAP = 0x7575;

// The card's answers for a whole object and for one attribute.
AttributeList ParseAttributeList(ByteView records);
Bytes ParseSingleAttribute(ByteView answer);

AttributeList CardToTokenAttributes(AttributeList attributes);
AttributeList TokenToCardAttributes(AttributeList attributes);

// The card's coordinates of a public key are big-endian, those of PKCS#11 little-endian.
Bytes ReverseHalves(ByteView publicKey);

ParamSet GetGostParamSetIndex(const AttributeList& key);

} // namespace vk::FX1
