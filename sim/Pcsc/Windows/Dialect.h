// Where the simulated service follows WinSCard.
#pragma once

#include <windows.h>
#include <winscard.h>

namespace sim::pcsc {

constexpr LONG kBadHandle = ERROR_INVALID_HANDLE;
constexpr LONG kJustStopped = SCARD_E_SERVICE_STOPPED;
constexpr LONG kStillStopped = SCARD_E_SERVICE_STOPPED;
constexpr LONG kUnknownControlCode = ERROR_NOT_SUPPORTED;
constexpr DWORD kVanishedReader = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE;
constexpr DWORD kCardReady = SCARD_SPECIFIC;
constexpr DWORD kAtrAttribute = 0x00090303;

constexpr bool kOneCallPerContext = false;
constexpr bool kDeadContextLooksValid = false;
constexpr bool kEarlyCancelIsLost = false;
constexpr bool kPnpCarriesCount = true;
constexpr bool kWaitRefusesUnknownReader = false;

// Sets or clears the event of SCardAccessStartedEvent.
void AnnounceRunning(bool running);

} // namespace sim::pcsc
