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
// Fails with CKR_MECHANISM_INVALID, and says so, for a mechanism that software does not have.
void RequireMechanism(CK_MECHANISM_TYPE type);

} // namespace vk::SWSignatureFactory
