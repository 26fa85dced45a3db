// OpenSSL and its GOST engine are linked into the DLL, and go when it goes.
#include "Platform/CryptoLibrary.h"

#include <windows.h>

#include "Platform/GostEngine.h"
#include "Trace/Log.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <utility>

extern "C" void ENGINE_load_gost();

namespace vk {
namespace {

ENGINE* g_Engine = nullptr;
INIT_ONCE g_Loaded = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK Load(INIT_ONCE* /*once*/, void* /*parameter*/, void** /*context*/)
{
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
    return TRUE;
}

// Linked into the DLL, OpenSSL never hears that a thread has ended, and would keep for good the state that it made
// for each thread that it served.
void NTAPI OnThreadEvent(void* /*module*/, DWORD reason, void* /*reserved*/)
{
    if (reason == DLL_THREAD_DETACH)
        OPENSSL_thread_stop();
}

// Called by the loader whenever a thread ends while the DLL is loaded.
__attribute__((section(".CRT$XLV"), used)) PIMAGE_TLS_CALLBACK g_OnThreadEvent = OnThreadEvent;

} // namespace

void LoadCryptoLibrary() noexcept
{
    InitOnceExecuteOnce(&g_Loaded, Load, nullptr, nullptr);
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
