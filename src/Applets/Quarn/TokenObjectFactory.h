// Makes the objects of the PKI applet, and knows which file identifiers belong to which kind of object.
#pragma once

#include "Applets/Quarn/TokenObjects/KeyObject.h"

namespace vk::TokenObjectFactory {

// Neither touches the card: TokenObject::Create does, with the identifier that FindFreeFid gives.
std::shared_ptr<TokenObject> Create(const AttributeList& attributes);
std::shared_ptr<KeyObject> CreateForGeneration(CK_OBJECT_CLASS objectClass, const AttributeList& attributes,
                                               CK_MECHANISM_TYPE mechanism);

uint16_t FindFreeFid(QuarnAPDU& apdu, ByteView parentPath, const TokenObject& object, bool hasContainer);

// Null for a file that holds no object.
std::shared_ptr<TokenObject> CreateFromFile(ByteView parentPath, uint16_t fileId);

} // namespace vk::TokenObjectFactory
