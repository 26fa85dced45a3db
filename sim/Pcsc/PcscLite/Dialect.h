// Where the simulated service follows pcsc-lite.
#pragma once

#include <winscard.h>

#include <reader.h>

#include <condition_variable>
#include <mutex>

namespace sim::pcsc {

constexpr LONG kBadHandle = SCARD_E_INVALID_HANDLE;
constexpr LONG kJustStopped = SCARD_F_COMM_ERROR;
constexpr LONG kStillStopped = SCARD_E_NO_SERVICE;
constexpr LONG kUnknownControlCode = SCARD_E_UNSUPPORTED_FEATURE;
constexpr DWORD kVanishedReader = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE;
constexpr DWORD kCardReady = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
constexpr DWORD kAtrAttribute = SCARD_ATTR_ATR_STRING;

constexpr bool kOneCallPerContext = true;
constexpr bool kDeadContextLooksValid = true;
constexpr bool kEarlyCancelIsLost = true;
constexpr bool kPnpCarriesCount = false;
constexpr bool kWaitRefusesUnknownReader = true;

inline void AnnounceRunning(bool /*running*/) {}

using Mutex = std::recursive_mutex;
using Condition = std::condition_variable_any;

} // namespace sim::pcsc
