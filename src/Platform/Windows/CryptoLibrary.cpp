// OpenSSL and its GOST engine are linked into the DLL, and go when it goes.
#include "Platform/CryptoLibrary.h"

#include "Platform/GostEngine.h"
#include "Trace/Log.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>
#include <utility>

extern "C" void ENGINE_load_gost();

namespace vk {
namespace {

ENGINE* g_Engine = nullptr;

} // namespace

void LoadCryptoLibrary() noexcept
{
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        // An exit handler of OpenSSL's would outlive the DLL's code.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

        ENGINE* engine = ENGINE_by_id(kGostEngineId);
        if (!engine) {
            ENGINE_load_gost();
            engine = ENGINE_by_id(kGostEngineId);
        }
        if (engine && ActivateGostEngine(engine))
            g_Engine = engine;
        ERR_clear_error();
    });
}

// The DLL's OpenSSL is its own, and its tables have served the engine from the start.
void PrepareCryptoLibraryForTls() noexcept {}

void ReleaseCryptoLibrary() noexcept
{
    Log("%s: Clear OpenSSL resource #1...\n");
    ENGINE_finish(std::exchange(g_Engine, nullptr));
    Log("%s: Clear OpenSSL resource #2...\n");
    OPENSSL_cleanup();
}

} // namespace vk
