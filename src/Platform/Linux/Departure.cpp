#include "Platform/Departure.h"

#include <unistd.h>

namespace vk::platform {
namespace {

const pid_t g_LoadingProcess = getpid();

} // namespace

// The library is linked so that dlclose leaves it in place.
Departure GetDeparture() noexcept
{
    return getpid() == g_LoadingProcess ? Departure::Exit : Departure::ExitWithoutThreads;
}

} // namespace vk::platform
