#include "NativeThreads.h"

#include <windows.h>

#include <process.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace vk::platform {
namespace {

static_assert(sizeof(void*) == sizeof(SRWLOCK) && sizeof(void*) == sizeof(CONDITION_VARIABLE));

SRWLOCK* AsLock(void*& storage)
{
    return reinterpret_cast<SRWLOCK*>(&storage);
}

CONDITION_VARIABLE* AsCondition(void*& storage)
{
    return reinterpret_cast<CONDITION_VARIABLE*>(&storage);
}

using ThreadFunction = std::function<void()>;

unsigned __stdcall RunThread(void* argument)
{
    const std::unique_ptr<ThreadFunction> function(static_cast<ThreadFunction*>(argument));
    (*function)();
    return 0;
}

struct ModuleThread
{
    ThreadFunction function;
    HMODULE module;
};

unsigned __stdcall RunHoldingModule(void* argument)
{
    HMODULE module = nullptr;
    {
        const std::unique_ptr<ModuleThread> thread(static_cast<ModuleThread*>(argument));
        module = thread->module;
        thread->function();
    }
    // The module's code may go with the reference, so the system's code ends the thread. Its end waits for the
    // loader's lock, which nobody waits for.
    FreeLibraryAndExitThread(module, 0);
}

} // namespace

void NativeLock::lock() noexcept
{
    AcquireSRWLockExclusive(AsLock(m_Lock));
}

void NativeLock::unlock() noexcept
{
    ReleaseSRWLockExclusive(AsLock(m_Lock));
}

NativeRecursiveLock::NativeRecursiveLock() noexcept
{
    static_assert(sizeof(m_Section) == sizeof(CRITICAL_SECTION));
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_Section));
}

NativeRecursiveLock::~NativeRecursiveLock()
{
    DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_Section));
}

void NativeRecursiveLock::lock() noexcept
{
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_Section));
}

void NativeRecursiveLock::unlock() noexcept
{
    LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_Section));
}

void NativeCondition::Wait(NativeLock& lock) noexcept
{
    SleepConditionVariableSRW(AsCondition(m_Condition), AsLock(lock.m_Lock), INFINITE, 0);
}

bool NativeCondition::WaitFor(NativeLock& lock, std::chrono::milliseconds duration) noexcept
{
    // One below INFINITE at most, which would wait for ever.
    const auto milliseconds =
        static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, INFINITE - 1));
    return SleepConditionVariableSRW(AsCondition(m_Condition), AsLock(lock.m_Lock), milliseconds, 0) ||
           GetLastError() != ERROR_TIMEOUT;
}

void NativeCondition::NotifyOne() noexcept
{
    WakeConditionVariable(AsCondition(m_Condition));
}

void NativeCondition::NotifyAll() noexcept
{
    WakeAllConditionVariable(AsCondition(m_Condition));
}

NativeThread::~NativeThread()
{
    Detach();
}

bool NativeThread::Start(std::function<void()> function)
{
    auto started = std::make_unique<ThreadFunction>(std::move(function));
    // Started through the C runtime, which then keeps its own data for the thread and frees it at the end.
    const uintptr_t handle = _beginthreadex(nullptr, 0, RunThread, started.get(), 0, nullptr);
    if (handle == 0)
        return false;
    started.release(); // the thread's own now
    m_Handle = reinterpret_cast<void*>(handle);
    return true;
}

void NativeThread::Join() noexcept
{
    if (!m_Handle)
        return;
    WaitForSingleObject(m_Handle, INFINITE);
    Detach();
}

void NativeThread::Detach() noexcept
{
    if (m_Handle)
        CloseHandle(std::exchange(m_Handle, nullptr));
}

bool StartHoldingModule(std::function<void()> function)
{
    // Allocated before the module is taken, so that a failed allocation leaves no reference that keeps it loaded.
    auto started = std::make_unique<ModuleThread>(std::move(function), nullptr);
    static const char addressInModule = 0;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &addressInModule, &started->module))
        return false;
    const uintptr_t handle = _beginthreadex(nullptr, 0, RunHoldingModule, started.get(), 0, nullptr);
    if (handle == 0) {
        FreeLibrary(started->module);
        return false;
    }
    started.release(); // the thread's own now
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    return true;
}

size_t CurrentThreadKey() noexcept
{
    return GetCurrentThreadId();
}

} // namespace vk::platform
