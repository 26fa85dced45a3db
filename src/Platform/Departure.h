// The circumstances in which the module's static objects are destroyed, which decide what it may still do.
#pragma once

namespace vk::platform {

enum class Departure
{
    // The process goes on without the module, and no thread is inside it.
    Unload,
    // The process exits, and its other threads run until it has.
    Exit,
    // The process exits, and has killed its other threads. What they held stays locked for good.
    ExitWithoutThreads,
};

Departure GetDeparture() noexcept;

// Whether the process is ending and has already ended all its other threads in mid-step: at the end of a Windows
// process. It takes no lock and allocates nothing.
bool HaveOtherThreadsEnded() noexcept;

} // namespace vk::platform
