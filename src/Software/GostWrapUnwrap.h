// GOST 28147-89 key wrap and GOST R 34.10-2001 key transport (RFC 4357, RFC 4490). Every step goes through the
// operation factory; key transport needs a token that generates key pairs and derives keys.
#pragma once

#include "Applets/AppletObject.h"

namespace vk {

class OperationFactory;

// The encrypted key, then its MAC.
size_t GetGost28147WrappedKeySize();
Bytes Gost28147WrapKey(OperationFactory& factory, const CK_MECHANISM& mechanism, const ObjectPtr& wrappingKey,
                       const ObjectPtr& key);
ObjectPtr Gost28147UnwrapKey(OperationFactory& factory, const CK_MECHANISM& mechanism, const ObjectPtr& unwrappingKey,
                             ByteView wrappedKey, const AttributeList& keyTemplate);

// A GostR3410-KeyTransport structure for the holder of `wrappingKey`. Without the private `senderKey`, an ephemeral
// pair is made for the call and its public key travels in the structure. The size is an upper bound.
size_t GetGostR3410WrappedKeySize(const CK_GOSTR3410_KEY_WRAP_PARAMS& parameter, const ObjectPtr& key,
                                  const ObjectPtr& wrappingKey, const ObjectPtr& senderKey);
Bytes GostR3410WrapKey(OperationFactory& factory, const CK_GOSTR3410_KEY_WRAP_PARAMS& parameter,
                       const ObjectPtr& wrappingKey, const ObjectPtr& key, const ObjectPtr& senderKey);

// The public `senderKey` is needed only when the structure carries no ephemeral key.
ObjectPtr GostR3410UnwrapKey(OperationFactory& factory, const CK_GOSTR3410_KEY_WRAP_PARAMS& parameter,
                             const ObjectPtr& unwrappingKey, const ObjectPtr& senderKey, ByteView wrappedKey,
                             const AttributeList& keyTemplate);

} // namespace vk
