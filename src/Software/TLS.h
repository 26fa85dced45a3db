// The key derivations of TLS 1.0 (RFC 2246) and their counterparts over GOST R 34.11-94. Every digest comes from
// the operation factory, so a token that offers it computes it.
#pragma once

#include "Applets/AppletObject.h"

namespace vk {

class OperationFactory;

ObjectPtr TlsMasterKeyDerive(OperationFactory& factory, const CK_MECHANISM& mechanism, const AttributeList& baseKey,
                             const AttributeList& keyTemplate);

// The output goes into the buffer that the mechanism's parameter names.
void TlsPrfDerive(OperationFactory& factory, const CK_MECHANISM& mechanism, const AttributeList& baseKey);

// Four keys go through `keyCreator`; their handles and the two IVs go into the parameter's CK_SSL3_KEY_MAT_OUT.
void TlsKeyAndMacDerive(OperationFactory& factory, const CK_MECHANISM& mechanism, const AttributeList& baseKey,
                        const AttributeList& keyTemplate, const KeyCreator& keyCreator);
void TlsGostKeyAndMacDerive(OperationFactory& factory, const CK_MECHANISM& mechanism, const AttributeList& baseKey,
                            const AttributeList& keyTemplate, const KeyCreator& keyCreator);

} // namespace vk
