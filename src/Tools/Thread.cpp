/*
 * Wraps a native thread so that joining and detaching exclude each other under m_Mutex; Abandon
 * therefore blocks while a Join is waiting.
 */
#include "Tools/Thread.h"

#include "Tools/Error.h"

namespace vk {

Thread::Thread(std::function<void()> function)
{
    Require(m_Thread.Start(std::move(function)), CKR_GENERAL_ERROR);
}

Thread::~Thread()
{
    InDestructor([this] { Join(); });
}

void Thread::Join()
{
    const Mutex::Guard guard(m_Mutex);
    if (!m_Thread.IsJoinable())
        return;
    // If the native join throws, the thread is detached, so that m_Thread does not stay joinable.
    Rollback abandon([this] { m_Thread.Detach(); });
    m_Thread.Join();
    abandon.Commit();
}

void Thread::Abandon()
{
    const Mutex::Guard guard(m_Mutex);
    if (m_Thread.IsJoinable())
        m_Thread.Detach();
}

void StartDetachedThread(std::function<void()> function)
{
    Require(platform::StartHoldingModule(std::move(function)), CKR_GENERAL_ERROR);
}

} // namespace vk
