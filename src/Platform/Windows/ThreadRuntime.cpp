// What the C++ runtime library needs of a threading library, for its exceptions, thread-local variables and static
// objects: once-calls, keys, locks and waits on them, and a clock. The usual library would be linked into the DLL and
// keep a TLS index and several handles at every unload, and a host that loads the DLL a thousand times would run out
// of TLS indexes. This one gives everything back when the DLL is unloaded. A program that also needs the threads of
// that library fails to link, since both define the same names.
#include <windows.h>

#include "Platform/Departure.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

// Frees the reserve that the C++ runtime keeps for exceptions thrown when memory runs out, about 73 KiB.
namespace __gnu_cxx {
void __freeres();
} // namespace __gnu_cxx

namespace {

// One lock or one condition, made at its first use: the runtime's own are set up with a constant and never released.
struct Node
{
    CRITICAL_SECTION section;
    CONDITION_VARIABLE condition;
    Node* previous;
    Node* next;
};

// The values of the keys for one thread.
constexpr size_t kMaxKeys = 16;
struct ThreadValues
{
    void* values[kMaxKeys];
    ThreadValues* previous;
    ThreadValues* next;
};

using Destructor = void (*)(void*);

// Guards everything below; it needs no set-up, so it serves from the first static constructor to the last destructor.
SRWLOCK g_Lock = SRWLOCK_INIT;
Node* g_Nodes = nullptr;
ThreadValues* g_Threads = nullptr;
Destructor g_Destructors[kMaxKeys];
bool g_KeyUsed[kMaxKeys];
DWORD g_TlsIndex = TLS_OUT_OF_INDEXES;

class Locked
{
public:
    Locked() { AcquireSRWLockExclusive(&g_Lock); }
    ~Locked() { ReleaseSRWLockExclusive(&g_Lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

template <class Item>
void Link(Item*& list, Item* item)
{
    item->previous = nullptr;
    item->next = list;
    if (list)
        list->previous = item;
    list = item;
}

template <class Item>
void Unlink(Item*& list, Item* item)
{
    (item->previous ? item->previous->next : list) = item->next;
    if (item->next)
        item->next->previous = item->previous;
}

template <class Item>
Item* Allocate()
{
    return static_cast<Item*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Item)));
}

void Free(void* item)
{
    HeapFree(GetProcessHeap(), 0, item);
}

void FreeNode(Node* node)
{
    DeleteCriticalSection(&node->section);
    Free(node);
}

// An initial value of a lock or a condition: small and negative.
bool IsInitialValue(intptr_t value)
{
    return value < 0 && value >= GENERIC_RECURSIVE_INITIALIZER;
}

Node* NodeOf(intptr_t* storage)
{
    std::atomic_ref<intptr_t> value(*storage);
    intptr_t current = value.load(std::memory_order_acquire);
    if (!IsInitialValue(current))
        return reinterpret_cast<Node*>(current);

    Node* node = Allocate<Node>();
    if (!node)
        std::abort(); // the runtime's callers have no way to fail
    InitializeCriticalSectionEx(&node->section, 0, CRITICAL_SECTION_NO_DEBUG_INFO);
    InitializeConditionVariable(&node->condition);
    if (!value.compare_exchange_strong(current, reinterpret_cast<intptr_t>(node), std::memory_order_acq_rel)) {
        FreeNode(node);
        return reinterpret_cast<Node*>(current);
    }
    const Locked locked;
    Link(g_Nodes, node);
    return node;
}

void ReleaseNode(intptr_t* storage)
{
    const intptr_t current = std::atomic_ref<intptr_t>(*storage).exchange(GENERIC_INITIALIZER);
    if (IsInitialValue(current) || current == 0)
        return;
    auto* node = reinterpret_cast<Node*>(current);
    {
        const Locked locked;
        Unlink(g_Nodes, node);
    }
    FreeNode(node);
}

// Runs the destructors of a thread's values, as often as they leave new ones behind, then frees them.
void EndValues(ThreadValues* thread)
{
    for (int round = 0; round < 4; ++round) {
        bool ranOne = false;
        for (size_t key = 0; key < kMaxKeys; ++key) {
            Destructor destructor = nullptr;
            void* value = nullptr;
            {
                const Locked locked;
                if (g_KeyUsed[key] && g_Destructors[key])
                    destructor = g_Destructors[key];
                value = std::exchange(thread->values[key], nullptr);
            }
            if (destructor && value) {
                destructor(value);
                ranOne = true;
            }
        }
        if (!ranOne)
            break;
    }
    {
        const Locked locked;
        Unlink(g_Threads, thread);
    }
    Free(thread);
}

ThreadValues* ValuesOfThisThread()
{
    return g_TlsIndex == TLS_OUT_OF_INDEXES ? nullptr : static_cast<ThreadValues*>(TlsGetValue(g_TlsIndex));
}

void NTAPI OnThreadEvent(void* /*module*/, DWORD reason, void* /*reserved*/)
{
    if (reason != DLL_THREAD_DETACH)
        return;
    const DWORD error = GetLastError();
    if (ThreadValues* thread = ValuesOfThisThread()) {
        // A destructor may still read and set values of its thread.
        EndValues(thread);
        TlsSetValue(g_TlsIndex, nullptr);
    }
    SetLastError(error);
}

// Called by the loader whenever a thread ends while the DLL is loaded.
__attribute__((section(".CRT$XLV"), used)) PIMAGE_TLS_CALLBACK g_OnThreadEvent = OnThreadEvent;

// Registered before any static object exists, so that it runs after the last one has been destroyed.
void ReleaseEverything()
{
    // At the end of the process the other threads vanished in mid-step, perhaps holding the lock.
    if (vk::platform::GetDeparture() != vk::platform::Departure::Unload)
        return;
    // No exception can be thrown any more.
    __gnu_cxx::__freeres();
    while (ThreadValues* thread = g_Threads)
        EndValues(thread);
    if (g_TlsIndex != TLS_OUT_OF_INDEXES)
        TlsFree(std::exchange(g_TlsIndex, TLS_OUT_OF_INDEXES));
    while (Node* node = g_Nodes) {
        Unlink(g_Nodes, node);
        FreeNode(node);
    }
}

__attribute__((constructor(101))) void RegisterRelease()
{
    std::atexit(ReleaseEverything);
}

} // namespace

extern "C" {

int pthread_once(pthread_once_t* once, void (*function)())
{
    enum : long
    {
        kNotRun = PTHREAD_ONCE_INIT,
        kRunning,
        kDone,
    };
    std::atomic_ref<long> state(*once);
    for (;;) {
        long expected = kNotRun;
        if (state.compare_exchange_strong(expected, kRunning, std::memory_order_acquire)) {
            // A function that throws has not run: the next caller, or one that waits, runs its own.
            try {
                function();
            } catch (...) {
                state.store(kNotRun, std::memory_order_release);
                throw;
            }
            state.store(kDone, std::memory_order_release);
            return 0;
        }
        if (expected == kDone)
            return 0;
        // Once-functions are short and run once per load.
        while (state.load(std::memory_order_acquire) == kRunning)
            SwitchToThread();
    }
}

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*))
{
    const Locked locked;
    if (g_TlsIndex == TLS_OUT_OF_INDEXES) {
        g_TlsIndex = TlsAlloc();
        if (g_TlsIndex == TLS_OUT_OF_INDEXES)
            return EAGAIN;
    }
    for (size_t index = 0; index < kMaxKeys; ++index) {
        if (!g_KeyUsed[index]) {
            g_KeyUsed[index] = true;
            g_Destructors[index] = destructor;
            *key = static_cast<pthread_key_t>(index);
            return 0;
        }
    }
    return EAGAIN;
}

int pthread_key_delete(pthread_key_t key)
{
    if (key >= kMaxKeys)
        return EINVAL;
    const Locked locked;
    g_KeyUsed[key] = false;
    g_Destructors[key] = nullptr;
    for (ThreadValues* thread = g_Threads; thread; thread = thread->next)
        thread->values[key] = nullptr;
    return 0;
}

// Both keep the thread's last error: they are called in between a failed call and the caller's look at its error.
void* pthread_getspecific(pthread_key_t key)
{
    const DWORD error = GetLastError();
    const ThreadValues* thread = ValuesOfThisThread();
    SetLastError(error);
    return thread && key < kMaxKeys ? thread->values[key] : nullptr;
}

int pthread_setspecific(pthread_key_t key, const void* value)
{
    if (key >= kMaxKeys || g_TlsIndex == TLS_OUT_OF_INDEXES)
        return EINVAL;
    const DWORD error = GetLastError();
    ThreadValues* thread = ValuesOfThisThread();
    if (!thread && value) {
        thread = Allocate<ThreadValues>();
        if (!thread) {
            SetLastError(error);
            return ENOMEM;
        }
        TlsSetValue(g_TlsIndex, thread);
        const Locked locked;
        Link(g_Threads, thread);
    }
    if (thread)
        thread->values[key] = const_cast<void*>(value);
    SetLastError(error);
    return 0;
}

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* /*attributes*/)
{
    *mutex = PTHREAD_MUTEX_INITIALIZER;
    return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* mutex)
{
    ReleaseNode(mutex);
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    EnterCriticalSection(&NodeOf(mutex)->section);
    return 0;
}

int pthread_mutex_trylock(pthread_mutex_t* mutex)
{
    return TryEnterCriticalSection(&NodeOf(mutex)->section) ? 0 : EBUSY;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex)
{
    LeaveCriticalSection(&NodeOf(mutex)->section);
    return 0;
}

int pthread_cond_init(pthread_cond_t* condition, const pthread_condattr_t* /*attributes*/)
{
    *condition = PTHREAD_COND_INITIALIZER;
    return 0;
}

int pthread_cond_destroy(pthread_cond_t* condition)
{
    ReleaseNode(condition);
    return 0;
}

int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex)
{
    SleepConditionVariableCS(&NodeOf(condition)->condition, &NodeOf(mutex)->section, INFINITE);
    return 0;
}

int pthread_cond_signal(pthread_cond_t* condition)
{
    WakeConditionVariable(&NodeOf(condition)->condition);
    return 0;
}

int pthread_cond_broadcast(pthread_cond_t* condition)
{
    WakeAllConditionVariable(&NodeOf(condition)->condition);
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec* time)
{
    constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
    int64_t nanoseconds = 0;
    if (clock == CLOCK_REALTIME) {
        // From 1601 in units of 100 ns.
        constexpr int64_t kFrom1601To1970 = 116'444'736'000'000'000;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        const int64_t ticks = (int64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime) - kFrom1601To1970;
        nanoseconds = ticks * 100;
    } else if (clock == CLOCK_MONOTONIC) {
        LARGE_INTEGER count;
        LARGE_INTEGER frequency;
        QueryPerformanceCounter(&count);
        QueryPerformanceFrequency(&frequency);
        nanoseconds = count.QuadPart / frequency.QuadPart * kNanosecondsPerSecond +
                      count.QuadPart % frequency.QuadPart * kNanosecondsPerSecond / frequency.QuadPart;
    } else {
        errno = EINVAL;
        return -1;
    }
    time->tv_sec = nanoseconds / kNanosecondsPerSecond;
    time->tv_nsec = static_cast<long>(nanoseconds % kNanosecondsPerSecond);
    return 0;
}

int nanosleep(const struct timespec* request, struct timespec* remaining)
{
    if (request->tv_sec < 0 || request->tv_nsec < 0 || request->tv_nsec >= 1'000'000'000) {
        errno = EINVAL;
        return -1;
    }
    const int64_t milliseconds = request->tv_sec * 1000 + (request->tv_nsec + 999'999) / 1'000'000;
    Sleep(static_cast<DWORD>(std::min<int64_t>(milliseconds, INFINITE - 1)));
    if (remaining)
        *remaining = {};
    return 0;
}

} // extern "C"
