#include "Platform/SharedLibrary.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vk {

namespace {

void* Load(const std::string& name)
{
    // An empty name would give the program itself.
    return name.empty() ? nullptr : dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Where the loader looks for the program's libraries, apart from its cache.
std::vector<std::string> SearchFolders()
{
    const std::unique_ptr<void, int (*)(void*)> program(dlopen(nullptr, RTLD_LAZY), dlclose);
    Dl_serinfo size{};
    if (!program || dlinfo(program.get(), RTLD_DI_SERINFOSIZE, &size) != 0)
        return {};
    std::vector<Dl_serinfo> room(size.dls_size / sizeof size + 1, size);
    if (dlinfo(program.get(), RTLD_DI_SERINFO, room.data()) != 0)
        return {};

    std::vector<std::string> folders;
    const Dl_serpath* const paths = room.front().dls_serpath;
    for (unsigned i = 0; i < size.dls_cnt; ++i)
        folders.emplace_back(paths[i].dls_name);
    return folders;
}

// A stray colon in LD_LIBRARY_PATH is enough to put the current directory among the loader's folders.
void* LoadFromTrustedPlaces(const std::string& name)
{
    std::vector<std::string> folders = SearchFolders();
    if (std::erase_if(folders, [](const std::string& folder) { return !folder.starts_with('/'); }) == 0)
        return Load(name);
    for (const std::string& folder : folders) {
        if (void* const library = Load(folder + '/' + name))
            return library;
    }
    return nullptr;
}

} // namespace

std::string SharedLibrary::FileName(const std::string& stem)
{
    return stem + ".so";
}

// The loader gives its reason only as text.
SharedLibrary::SharedLibrary(const std::string& name, Search search)
    : m_pHandle(search == Search::Usual ? Load(name) : LoadFromTrustedPlaces(name)),
      m_LoadError(m_pHandle ? 0 : ELIBACC)
{
}

void SharedLibrary::Unload::operator()(void* handle) const
{
    dlclose(handle);
}

void* SharedLibrary::FindAddress(const char* name) const
{
    return m_pHandle ? dlsym(m_pHandle.get(), name) : nullptr;
}

} // namespace vk
