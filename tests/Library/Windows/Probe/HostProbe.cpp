// A DLL that initialises and finalises the module from its own DllMain, as wrappers of the module do: while the
// loader's lock is held, and at the end of the process, whose other threads the system has ended by then.
#include <windows.h>

#include <vkPKCS11.h>

#include <algorithm>
#include <cstdlib>

namespace {

CK_FUNCTION_LIST* g_Functions = nullptr;
CK_RV g_Initialized = CKR_CRYPTOKI_NOT_INITIALIZED;
CK_RV g_FinalizedAtLoad = CKR_CRYPTOKI_NOT_INITIALIZED;
CK_RV* g_pFinalized = nullptr;

// The module that the host has loaded.
CK_FUNCTION_LIST* FunctionsOfTheModule()
{
    const HMODULE module = GetModuleHandleA("vkPKCS11-2.dll");
    const auto get = module ? reinterpret_cast<CK_C_GetFunctionList>(
                                  reinterpret_cast<void*>(GetProcAddress(module, "C_GetFunctionList")))
                            : nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    return get && get(&functions) == CKR_OK ? functions : nullptr;
}

// How many times the DllMain finalises the module right after initialising it, 0 for leaving it initialised.
unsigned FinalizingRounds()
{
    char rounds[16] = {};
    return GetEnvironmentVariableA("VKPROBE_FINALIZING_ROUNDS", rounds, sizeof(rounds)) < sizeof(rounds)
               ? std::strtoul(rounds, nullptr, 10)
               : 0;
}

} // namespace

// With VKPROBE_INITIALIZE set at the load, the DllMain initialises the module, and with VKPROBE_FINALIZING_ROUNDS=N
// also set, it finalises it right after, N rounds. The rounds stop at the first call that fails.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/)
{
    if (reason == DLL_PROCESS_ATTACH && GetEnvironmentVariableA("VKPROBE_INITIALIZE", nullptr, 0) != 0) {
        g_Functions = FunctionsOfTheModule();
        const unsigned rounds = FinalizingRounds();
        for (unsigned round = 0; g_Functions && round < std::max(rounds, 1u); ++round) {
            g_Initialized = g_Functions->C_Initialize(nullptr);
            if (g_Initialized != CKR_OK || rounds == 0)
                break;
            g_FinalizedAtLoad = g_Functions->C_Finalize(nullptr);
            if (g_FinalizedAtLoad != CKR_OK)
                break;
        }
    }
    if (reason == DLL_PROCESS_DETACH && g_pFinalized)
        *g_pFinalized = g_Functions ? g_Functions->C_Finalize(nullptr) : CKR_GENERAL_ERROR;
    return TRUE;
}

extern "C" __declspec(dllexport) CK_RV InitializedAtLoad()
{
    return g_Initialized;
}

extern "C" __declspec(dllexport) CK_RV FinalizedAtLoad()
{
    return g_FinalizedAtLoad;
}

// Makes the DllMain finalise the module when this DLL goes, and leave the result there.
extern "C" __declspec(dllexport) void FinalizeAtUnload(CK_RV* result)
{
    g_Functions = FunctionsOfTheModule();
    g_pFinalized = result;
}
