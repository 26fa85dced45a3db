// OpenSSL belongs to the host here. The module adds the GOST algorithms to it, and takes nothing away.
#include "Platform/CryptoLibrary.h"

#include "Platform/GostEngine.h"

#include <openssl/err.h>

#include <mutex>

namespace vk {

void LoadCryptoLibrary() noexcept
{
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        // A missing engine must leave nothing in the host's error queue.
        ERR_set_mark();
        if (ENGINE* engine = ENGINE_by_id(kGostEngineId))
            ActivateGostEngine(engine);
        ERR_pop_to_mark();
    });
}

void ReleaseCryptoLibrary() noexcept {}

} // namespace vk
