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

// Whether the end of a thread of the module waits for a lock that the caller of C_Initialize or C_Finalize may hold:
// the loader's, in a Windows DLL. A module linked into a program, or on Linux, may wait for its threads to end.
bool ThreadsEndUnderTheLoadersLock() noexcept;

} // namespace vk::platform
