// Triple DES, AES and GOST 28147-89 on the host, with keys whose value the module can read.
#pragma once

#include "AttributeList.h"
#include "Operations/ICryptoOperation.h"
#include "Tools/Mechanism.h"

#include <memory>

namespace vk::SWCryptoFactory {

void Register(const MechanismRegistrar& registrar);
std::unique_ptr<ICryptoOperation> Create(const CK_MECHANISM& mechanism, const AttributeList& key, bool encrypt);
// Fails with CKR_MECHANISM_INVALID, and says so, for a mechanism that software does not have.
void RequireMechanism(CK_MECHANISM_TYPE type);

Bytes Encrypt(const CK_MECHANISM& mechanism, const AttributeList& key, ByteView input);
Bytes Decrypt(const CK_MECHANISM& mechanism, const AttributeList& key, ByteView input);

// Frees the ciphers and begun contexts that the factory keeps, for a module that releases OpenSSL: a loaded copy would
// keep them, and the provider they hold, at every unload. No operation may be left.
void ReleaseAlgorithms() noexcept;

} // namespace vk::SWCryptoFactory
