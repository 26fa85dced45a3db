// CKM_UEK_DERIVE: the new key is the GOST R 34.11-94 digest of the base key followed by the caller's data.
#pragma once

#include "Applets/AppletObject.h"

namespace vk {

class OperationFactory;

ObjectPtr UekDerive(OperationFactory& factory, const CK_MECHANISM& mechanism, const AttributeList& baseKey,
                    const AttributeList& keyTemplate);

} // namespace vk
