#include "sim/Platform/Platform.h"

#include <cstdlib>
#include <dlfcn.h>
#include <openssl/engine.h>

namespace sim::platform {

ENGINE* FindGostEngine()
{
    return ENGINE_by_id("gost");
}

void SetVariable(const std::string& name, const std::string& value)
{
    setenv(name.c_str(), value.c_str(), 1);
}

std::shared_ptr<void> OpenLibrary(const std::string& path)
{
    void* library = dlopen(path.c_str(), RTLD_NOW);
    return library ? std::shared_ptr<void>(library, dlclose) : nullptr;
}

void* FindSymbol(void* library, const char* name)
{
    return dlsym(library, name);
}

} // namespace sim::platform
