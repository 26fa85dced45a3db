// OpenSSL belongs to the host here. The module adds the GOST algorithms to it, and takes nothing away.
//
// Once libcrypto holds an engine table of digests or ciphers, every digest or cipher that any thread of the process
// starts takes one process-wide lock to look in it, so a host that hashes on several threads loses most of its speed.
// Loading the engine by its name builds those tables, since its binding registers it. The module therefore makes an
// engine of its own from the engine package's provider, and registers only what decoding GOST keys needs: the key
// methods, which libcrypto consults for the key of every certificate it reads. The names of the digests and ciphers
// go into libcrypto's list of names, which costs nobody a lock.
#include "Platform/CryptoLibrary.h"

#include "Platform/GostEngine.h"
#include "Tools/OpenSSLWrappers.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>

namespace vk {
namespace {

using PopulateEngine = int(ENGINE*);

ENGINE* g_Engine = nullptr;

// An engine that the host has already loaded, which then serves the module too.
ENGINE* HostsEngine()
{
    for (ENGINE* engine = ENGINE_get_first(); engine; engine = ENGINE_get_next(engine)) {
        if (std::string_view(ENGINE_get_id(engine)) == kGostEngineId)
            return engine;
    }
    return nullptr;
}

std::string ProviderPath()
{
    const char* folder = secure_getenv("OPENSSL_MODULES");
    if (!folder)
        folder = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
    return std::string(folder ? folder : "") + "/gostprov.so";
}

// Each list function of an engine gives the identifiers of what it offers when asked for no algorithm.
template <class Algorithm, class List, class Use>
void ForEach(ENGINE* engine, List list, const Algorithm* (*find)(ENGINE*, int), const Use& use)
{
    const int* nids = nullptr;
    const int count = list ? list(engine, nullptr, &nids, 0) : 0;
    for (int i = 0; i < count; ++i) {
        if (const Algorithm* algorithm = find(engine, nids[i]))
            use(algorithm);
    }
}

// Starting the provider makes the engine's key methods anew in the same places, which would lose the first ones. They
// are kept where no destructor reaches them, since libcrypto may use them until the very end.
void KeepKeyMethods(ENGINE* engine)
{
    static std::array<const void*, 64> kept;
    static size_t count = 0;
    const auto keep = [](const void* method) {
        if (count < kept.size())
            kept[count++] = method;
    };
    ForEach(engine, ENGINE_get_pkey_asn1_meths(engine), ENGINE_get_pkey_asn1_meth, keep);
    ForEach(engine, ENGINE_get_pkey_meths(engine), ENGINE_get_pkey_meth, keep);
}

// The provider's copy of the engine reports its errors through the provider, so the provider is started too, in a
// library context of the module's own that nothing else sees. Neither is ever released: libcrypto may keep pointers
// into both until the process ends.
ENGINE* MakeOwnEngine()
{
    void* library = dlopen(ProviderPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    const auto start = reinterpret_cast<OSSL_provider_init_fn*>(dlsym(library, "OSSL_provider_init"));
    const auto populate = reinterpret_cast<PopulateEngine*>(dlsym(library, "populate_gost_engine"));
    ENGINE* engine = start && populate ? ENGINE_new() : nullptr;
    if (!engine)
        return nullptr;
    const bool made = populate(engine) == 1;
    if (made)
        KeepKeyMethods(engine);
    OSSL_LIB_CTX* context = made ? OSSL_LIB_CTX_new() : nullptr;
    const bool started = context && OSSL_PROVIDER_add_builtin(context, "vk-gost", start) &&
                         OSSL_PROVIDER_load(context, "vk-gost") && ENGINE_init(engine) == 1;
    ENGINE_free(engine); // the working reference of ENGINE_init keeps it
    return started ? engine : nullptr;
}

void RegisterForKeys(ENGINE* engine)
{
    ENGINE_register_pkey_asn1_meths(engine);
    // libcrypto decodes a certificate's key with an engine's methods only when an engine is registered for its type.
    ENGINE_register_pkey_meths(engine);
    ForEach(engine, ENGINE_get_digests(engine), ENGINE_get_digest, EVP_add_digest);
    ForEach(engine, ENGINE_get_ciphers(engine), ENGINE_get_cipher, EVP_add_cipher);
}

} // namespace

void LoadCryptoLibrary() noexcept
{
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        const OpenSSLErrorScope errors;
        if (ENGINE* hosts = HostsEngine()) {
            if (ENGINE_init(hosts) == 1)
                g_Engine = hosts;
            ENGINE_free(hosts);
        } else {
            g_Engine = MakeOwnEngine();
        }
        // An engine package without that provider still serves, at the price of the host's speed.
        if (ENGINE* engine = g_Engine ? nullptr : ENGINE_by_id(kGostEngineId); engine && ActivateGostEngine(engine))
            g_Engine = engine;
        if (g_Engine)
            RegisterForKeys(g_Engine);
    });
}

void PrepareCryptoLibraryForTls() noexcept
{
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        const OpenSSLErrorScope errors;
        if (g_Engine) {
            ENGINE_register_ciphers(g_Engine);
            ENGINE_register_digests(g_Engine);
        }
    });
}

void ReleaseCryptoLibrary() noexcept {}

} // namespace vk
