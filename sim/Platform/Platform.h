// The few calls of the simulation that differ between Windows and Linux.
#pragma once

#include <memory>
#include <openssl/types.h>
#include <string>

namespace sim::platform {

ENGINE* FindGostEngine();
void SetVariable(const std::string& name, const std::string& value);

// Empty when the library cannot be loaded; unloads it on release.
std::shared_ptr<void> OpenLibrary(const std::string& path);
void* FindSymbol(void* library, const char* name);

} // namespace sim::platform
