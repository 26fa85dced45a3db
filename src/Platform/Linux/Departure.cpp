#include "Platform/Departure.h"

namespace vk::platform {

// The library is linked so that dlclose leaves it in place.
Departure GetDeparture() noexcept
{
    return Departure::Exit;
}

// The other threads run until the process has ended.
bool HaveOtherThreadsEnded() noexcept
{
    return false;
}

bool ThreadsEndUnderTheLoadersLock() noexcept
{
    return false;
}

} // namespace vk::platform
