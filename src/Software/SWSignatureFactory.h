// Message authentication codes on the host. Public-key signatures exist only where a driver provides them.
#pragma once

#include "AttributeList.h"
#include "Operations/ISignatureOperation.h"
#include "Tools/Mechanism.h"

#include <memory>

namespace vk::SWSignatureFactory {

void Register(const MechanismRegistrar& registrar);
// The same operation signs and verifies.
std::unique_ptr<ISignatureOperation> Create(const CK_MECHANISM& mechanism, const AttributeList& key);

} // namespace vk::SWSignatureFactory
