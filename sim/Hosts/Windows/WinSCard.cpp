// The test winscard.dll. VKSIM_CARDS lists the kinds of its cards, which it puts in "Simulated reader 0", "Simulated
// reader 1" and so on. They keep their contents until a context is established with another list.
#include <windows.h>

#include "sim/Kinds.h"
#include "sim/Service.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/crypto.h>

namespace {

void FollowCardList()
{
    static std::string current;
    static size_t readers = 0;
    const auto name = [](size_t index) { return "Simulated reader " + std::to_string(index); };

    const char* variable = std::getenv("VKSIM_CARDS");
    const std::string wanted = variable ? variable : "";
    if (std::exchange(current, wanted) == wanted)
        return;
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    while (readers != 0)
        sim::service::Unplug(name(--readers));
    try {
        for (const sim::CardKind* kind : sim::ParseKinds(wanted)) {
            sim::service::Insert(name(readers), kind->make(sim::Protocol::T1));
            ++readers;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "VKSIM_CARDS: %s\n", error.what());
    }
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/)
{
    if (reason == DLL_PROCESS_ATTACH) {
        // Cards outlive the library that uses them.
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCSTR>(instance), &instance);
        // The service returns its errors by throwing them, and the first exception makes the runtime's thread key,
        // whose lock keeps two handles as long as the process. Made now, they cannot look as if a load of the library
        // that met the service's first error had left them.
        try {
            throw 0;
        } catch (int) {
        }
        // Making cards is too much work to do under the loader's lock.
        sim::service::Before(sim::service::Call::EstablishContext, [] { sim::service::Atomically(FollowCardList); });
    }
    return TRUE;
}
