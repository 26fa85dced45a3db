// A joinable thread.
#pragma once

#include "Tools/Mutex.h"

#include <functional>

namespace vk {

class Thread
{
public:
    // Starts at once, or fails with CKR_GENERAL_ERROR. The function must let no exception out.
    explicit Thread(std::function<void()> function);
    // Joins, where a standard thread would end the host process.
    ~Thread();

    // Waits for the function to return. A second call does nothing.
    void Join();
    // Lets the thread run on unjoined, for a process that cannot wait for it to end.
    void Abandon();

private:
    Mutex m_Mutex;
    platform::NativeThread m_Thread;
};

// Starts a thread that nobody joins, or fails with CKR_GENERAL_ERROR. It keeps the module's code in memory until it has
// ended, so nobody needs to wait for that end. The function must let no exception out.
void StartDetachedThread(std::function<void()> function);

} // namespace vk
