// The part of LoadCryptoLibrary that both platforms share.
#pragma once

#include <openssl/engine.h>

namespace vk {

constexpr const char* kGostEngineId = "gost";

// Trades the reference that ENGINE_by_id gave for a working one; false when the engine does not start. It then serves
// its own algorithms, without displacing another engine that the host has chosen for them.
inline bool ActivateGostEngine(ENGINE* engine) noexcept
{
    const bool started = ENGINE_init(engine) == 1;
    if (started) {
        ENGINE_register_digests(engine);
        ENGINE_register_ciphers(engine);
        ENGINE_register_pkey_meths(engine);
        ENGINE_register_pkey_asn1_meths(engine);
    }
    ENGINE_free(engine);
    return started;
}

} // namespace vk
