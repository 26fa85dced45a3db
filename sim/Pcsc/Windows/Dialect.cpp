#include "sim/Pcsc/State.h"

namespace {

HANDLE StartedEvent()
{
    static const HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    return event;
}

} // namespace

void sim::pcsc::AnnounceRunning(bool running)
{
    if (running)
        SetEvent(StartedEvent());
    else
        ResetEvent(StartedEvent());
}

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

HANDLE SCardAccessStartedEvent()
{
    auto& state = sim::pcsc::State::Get();
    const sim::pcsc::Lock lock(state.mutex);
    // An earlier holder may have set the event to end its own wait.
    sim::pcsc::AnnounceRunning(state.running);
    return StartedEvent();
}

void SCardReleaseStartedEvent() {}
}
