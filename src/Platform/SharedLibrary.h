// A library loaded at run time, and unloaded with this object.
#pragma once

#include <memory>
#include <string>

namespace vk {

class SharedLibrary
{
public:
    enum class Search
    {
        Usual,         // wherever the platform looks: for a name that the application chose
        TrustedPlaces, // never in the current directory: for a name of our own
    };

    // The file name that the platform gives to a library.
    static std::string FileName(const std::string& stem);

    SharedLibrary() = default;
    SharedLibrary(const std::string& name, Search search);

    bool IsLoaded() const { return m_pHandle != nullptr; }
    // The platform's error code for a failed load.
    uint32_t GetLoadError() const { return m_LoadError; }

    // Null when the library has no such function.
    template <class Function>
    Function* Find(const char* name) const
    {
        return reinterpret_cast<Function*>(FindAddress(name));
    }

private:
    struct Unload
    {
        void operator()(void* handle) const;
    };

    void* FindAddress(const char* name) const;

    std::unique_ptr<void, Unload> m_pHandle;
    uint32_t m_LoadError = 0;
};

} // namespace vk
