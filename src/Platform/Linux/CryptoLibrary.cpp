// OpenSSL belongs to the host here. The module adds the GOST algorithms to it, and takes nothing away.
#include "Platform/CryptoLibrary.h"

#include "Platform/GostEngine.h"
#include "Tools/OpenSSLWrappers.h"

#include <mutex>

namespace vk {

void LoadCryptoLibrary() noexcept
{
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        const OpenSSLErrorScope errors;
        if (ENGINE* engine = ENGINE_by_id(kGostEngineId))
            ActivateGostEngine(engine);
    });
}

void ReleaseCryptoLibrary() noexcept {}

} // namespace vk
