// An auto-reset event: one Set releases one Wait, and is kept for the next Wait when nobody is waiting.
#pragma once

#include "Tools/ConditionVariable.h"

namespace vk {

class Event
{
public:
    void Set();
    void Wait();

private:
    Mutex m_Mutex;
    ConditionVariable m_Changed;
    bool m_Signalled = false;
};

} // namespace vk
