#include "Platform/SharedLibrary.h"

#include <windows.h>

#include <algorithm>
#include <string_view>

namespace vk {

namespace {

bool IsAbsolute(std::string_view path)
{
    return path.starts_with(R"(\\)") || (path.size() >= 3 && path.substr(1, 2) == R"(:\)");
}

// The program's folder, the system's, then the absolute entries of PATH.
HMODULE LoadFromTrustedPlaces(const std::string& name)
{
    HMODULE library = LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (library)
        return library;
    const DWORD error = GetLastError();

    std::string path(GetEnvironmentVariableA("PATH", nullptr, 0), '\0');
    GetEnvironmentVariableA("PATH", path.data(), static_cast<DWORD>(path.size()));
    for (std::string_view rest = path.c_str(); !library && !rest.empty();) {
        const std::string folder(rest.substr(0, rest.find(';')));
        rest.remove_prefix(std::min(folder.size() + 1, rest.size()));
        if (IsAbsolute(folder))
            library = LoadLibraryExA((folder + '\\' + name).c_str(), nullptr,
                                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    }
    SetLastError(error);
    return library;
}

} // namespace

std::string SharedLibrary::FileName(const std::string& stem)
{
    return stem + ".dll";
}

SharedLibrary::SharedLibrary(const std::string& name, Search search)
    : m_pHandle(search == Search::Usual ? LoadLibraryA(name.c_str()) : LoadFromTrustedPlaces(name)),
      m_LoadError(m_pHandle ? 0 : GetLastError())
{
}

void SharedLibrary::Unload::operator()(void* handle) const
{
    FreeLibrary(static_cast<HMODULE>(handle));
}

void* SharedLibrary::FindAddress(const char* name) const
{
    return m_pHandle ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_pHandle.get()), name)) : nullptr;
}

} // namespace vk
