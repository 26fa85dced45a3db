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

} // namespace vk::platform
