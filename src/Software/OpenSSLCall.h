// Calling OpenSSL as a guest: the thread's error queue is the host's, and looking an algorithm up is slow.
#pragma once

#include "Tools/OpenSSLWrappers.h"

#include <atomic>

namespace vk {

// Unless `call` returns 1, logs `failure` with OpenSSL's reason and fails with CKR_FUNCTION_FAILED.
template <class Call>
void CallOpenSSL(const LogFormat& failure, Call&& call)
{
    const OpenSSLErrorScope errors;
    if (call() != 1) [[unlikely]] {
        Log(failure, OpenSSLErrorText());
        Raise(CKR_FUNCTION_FAILED, failure.position);
    }
}

// An algorithm that is fetched on first use. It is kept until the module gives OpenSSL back: by the time static objects
// are destroyed, OpenSSL may be gone.
template <class Algorithm, auto Fetch, auto Release>
class FetchedAlgorithm
{
public:
    // Null until it is fetched. Asks nothing of OpenSSL.
    const Algorithm* Known() const { return m_Algorithm.load(); }

    // Null when the library lacks it.
    const Algorithm* Get(const char* name)
    {
        Algorithm* known = m_Algorithm.load();
        if (known)
            return known;
        Algorithm* fetched = Fetch(nullptr, name, nullptr);
        if (m_Algorithm.compare_exchange_strong(known, fetched))
            return fetched;
        Release(fetched);
        return known;
    }

    // For the module's unloading, once no operation uses the algorithm any more.
    void Free() { Release(m_Algorithm.exchange(nullptr)); }

private:
    std::atomic<Algorithm*> m_Algorithm = nullptr;
};

// A context that has begun its algorithm, for operations to copy: the copy skips EVP's own start, which looks an engine
// up under one lock of the whole process. Like the algorithm, it is kept until the module gives OpenSSL back.
template <class Context, class Algorithm, auto New, auto Begin>
class StartedContext
{
public:
    // Null when the algorithm does not start.
    const Context* Get(const Algorithm* algorithm)
    {
        Context* known = m_Context.load();
        if (known || !algorithm)
            return known;
        const OpenSSLErrorScope errors;
        Context* started = New();
        if (!started || Begin(started, algorithm) != 1) {
            kOpenSSLRelease<Context>(started);
            return nullptr;
        }
        if (m_Context.compare_exchange_strong(known, started))
            return started;
        kOpenSSLRelease<Context>(started);
        return known;
    }

    // For the module's unloading, once no operation copies it any more.
    void Free() { kOpenSSLRelease<Context>(m_Context.exchange(nullptr)); }

private:
    std::atomic<Context*> m_Context = nullptr;
};

} // namespace vk
