// OpenSSL and its GOST engine are linked into the DLL, and go when it goes.
//
// OpenSSL keeps some state for each thread that it serves, and hears of a thread's end only through the callback
// below, which reaches the threads that end while the DLL is loaded. Its clean-up at the unload forgets the state of
// the threads that are still alive without freeing it, so a host whose threads outlive the loads would lose it at each
// one. Everything that OpenSSL allocates therefore comes from a heap of the DLL's own, which goes after that clean-up.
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

HANDLE g_Heap = nullptr; // null once it is gone: what is freed afterwards went with it
// Set on each thread on which OpenSSL has allocated, since only such a thread can have state of OpenSSL's to stop.
// Without it, every thread may have some.
DWORD g_ServedThreads = TLS_OUT_OF_INDEXES;

void MarkThreadServed() noexcept
{
    if (g_ServedThreads != TLS_OUT_OF_INDEXES)
        TlsSetValue(g_ServedThreads, &g_ServedThreads);
}

void* Allocate(size_t size, const char* /*file*/, int /*line*/) noexcept
{
    if (!g_Heap)
        return nullptr;
    MarkThreadServed();
    return HeapAlloc(g_Heap, 0, size);
}

void Free(void* block, const char* /*file*/, int /*line*/) noexcept
{
    if (block && g_Heap)
        HeapFree(g_Heap, 0, block);
}

// With OpenSSL's own meaning of a null block and of the size 0.
void* Reallocate(void* block, size_t size, const char* file, int line) noexcept
{
    if (!block)
        return Allocate(size, file, line);
    if (size == 0) {
        Free(block, file, line);
        return nullptr;
    }
    return g_Heap ? HeapReAlloc(g_Heap, 0, block, size) : nullptr;
}

// Before any static object of the module, so before OpenSSL's first allocation, which would forbid the change.
__attribute__((constructor(102))) void GiveOpenSSLAHeap()
{
    g_Heap = HeapCreate(0, 0, 0);
    if (g_Heap && CRYPTO_set_mem_functions(Allocate, Reallocate, Free)) {
        g_ServedThreads = TlsAlloc();
        return;
    }
    if (g_Heap)
        HeapDestroy(std::exchange(g_Heap, nullptr));
}

bool HasServedThisThread() noexcept
{
    return g_ServedThreads == TLS_OUT_OF_INDEXES || TlsGetValue(g_ServedThreads);
}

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
// for each thread that it served. Stopping a thread takes OpenSSL's process-wide lock, here under the loader's, so the
// host's other threads are left alone.
void NTAPI OnThreadEvent(void* /*module*/, DWORD reason, void* /*reserved*/)
{
    if (reason == DLL_THREAD_DETACH && HasServedThisThread())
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
    // With it goes what OpenSSL kept for the threads that are still alive.
    if (g_Heap)
        HeapDestroy(std::exchange(g_Heap, nullptr));
    if (g_ServedThreads != TLS_OUT_OF_INDEXES)
        TlsFree(std::exchange(g_ServedThreads, TLS_OUT_OF_INDEXES));
}

} // namespace vk
