// The circumstances in which the module's static objects are destroyed, which decide what it may still do.
#pragma once

namespace vk::platform {

enum class Departure
{
    // The process goes on without the module, and no thread is inside it.
    Unload,
    // The process exits, and its other threads run until it has.
    Exit,
    // The process exits, and its other threads are gone: it has killed them, or it is a forked child. What they held
    // stays locked for good, and a child's card connections are its parent's.
    ExitWithoutThreads,
};

Departure GetDeparture() noexcept;

} // namespace vk::platform
