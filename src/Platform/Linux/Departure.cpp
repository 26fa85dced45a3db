#include "Platform/Departure.h"

namespace vk::platform {

// The library is linked so that dlclose leaves it in place.
Departure GetDeparture() noexcept
{
    return Departure::Exit;
}

} // namespace vk::platform
