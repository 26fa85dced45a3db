#include "Tools/Thread.h"

#include "Tools/Error.h"

#include <system_error>

namespace vk {

Thread::Thread(std::function<void()> function)
{
    try {
        m_Thread = std::thread(std::move(function));
    } catch (const std::system_error&) {
        Raise(CKR_GENERAL_ERROR);
    }
}

Thread::~Thread()
{
    InDestructor([this] { Join(); });
}

void Thread::Join()
{
    const Mutex::Guard guard(m_Mutex);
    if (!m_Thread.joinable())
        return;
    Rollback abandon([this] { m_Thread.detach(); });
    m_Thread.join();
    abandon.Commit();
}

} // namespace vk
