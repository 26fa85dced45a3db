#include <windows.h>

#include "sim/Platform/Platform.h"

#include <cstdlib>
#include <openssl/engine.h>
#include <openssl/err.h>

extern "C" void ENGINE_load_gost();

namespace sim::platform {

ENGINE* FindGostEngine()
{
    // Loading it a second time would free the method tables that the first copy uses.
    if (ENGINE* engine = ENGINE_by_id("gost"))
        return engine;
    ERR_clear_error();
    ENGINE_load_gost();
    return ENGINE_by_id("gost");
}

void SetVariable(const std::string& name, const std::string& value)
{
    _putenv_s(name.c_str(), value.c_str());
}

std::shared_ptr<void> OpenLibrary(const std::string& path)
{
    HMODULE library = LoadLibraryA(path.c_str());
    return library ? std::shared_ptr<void>(library, FreeLibrary) : nullptr;
}

void* FindSymbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

} // namespace sim::platform
