// Key generation, derivation and wrapping for tokens that decline them. The keys made here are session objects.
// Random bytes, digests and cipher steps go back through `factory`, so a token that offers them does them.
#pragma once

#include "Applets/AppletObject.h"
#include "Tools/Mechanism.h"

namespace vk {

class OperationFactory;

namespace SWKeyFactory {

void Register(const MechanismRegistrar& registrar);

ObjectPtr GenerateKey(OperationFactory& factory, const CK_MECHANISM& mechanism, const AttributeList& keyTemplate);

// Null for the mechanisms whose results go into their parameter record.
ObjectPtr DeriveKey(OperationFactory& factory, const CK_MECHANISM& mechanism, const ObjectPtr& baseKey,
                    const AttributeList& keyTemplate, const KeyCreator& keyCreator);

// `parameterKey` is the sender's key that a key transport names in its parameter, or null.
void WrapKey(OperationFactory& factory, const CK_MECHANISM& mechanism, const ObjectPtr& wrappingKey,
             const ObjectPtr& key, const ObjectPtr& parameterKey, CK_BYTE* pWrappedKey, CK_ULONG& wrappedKeyLength);
ObjectPtr UnwrapKey(OperationFactory& factory, const CK_MECHANISM& mechanism, const ObjectPtr& unwrappingKey,
                    const ObjectPtr& parameterKey, ByteView wrappedKey, const AttributeList& keyTemplate);

} // namespace SWKeyFactory
} // namespace vk
