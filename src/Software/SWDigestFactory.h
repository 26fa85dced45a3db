// Message digests on the host, for tokens that lack them and for the module's own use.
#pragma once

#include "Operations/IDigestOperation.h"
#include "Tools/Mechanism.h"

#include <openssl/types.h>

#include <memory>

// A mechanism's parameter is ignored: GOST R 34.11-94 always runs with the CryptoPro parameter set.
namespace vk::SWDigestFactory {

void Register(const MechanismRegistrar& registrar);
std::unique_ptr<IDigestOperation> Create(const CK_MECHANISM& mechanism);

Bytes Digest(const CK_MECHANISM& mechanism, ByteView data);
size_t GetDigestSize(CK_MECHANISM_TYPE type);

// Fills `mask` by the mask generation function of PKCS#1.
void MGF1(const CK_MECHANISM& hash, ByteView seed, MutableByteView mask);

// OpenSSL's digest for the mechanism, which stays the factory's. Null when the library lacks it.
const EVP_MD* GetAlgorithm(CK_MECHANISM_TYPE type);
// Begins the mechanism's digest in `context`, as EVP_DigestInit_ex does and with its result, but without the lookup
// of an engine that every thread makes under one lock.
int BeginDigest(EVP_MD_CTX* context, CK_MECHANISM_TYPE type);

// Frees the digests and begun contexts that the factory keeps, for a module that releases OpenSSL: a loaded copy would
// keep them, and the provider they hold, at every unload. No operation may be left.
void ReleaseAlgorithms() noexcept;
// Frees the contexts that ended digests left, begun again, for the next ones; those that run meanwhile are not
// disturbed.
void ReleaseSpareContexts() noexcept;

} // namespace vk::SWDigestFactory
