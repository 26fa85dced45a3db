// Where WinSCard differs from pcsc-lite: its names, its handle error, and how it says that the service has gone.
#pragma once

#include <windows.h>
#include <winscard.h>

namespace vk::pcsc {

using ReaderState = SCARD_READERSTATEA;

constexpr LONG kBadHandle = ERROR_INVALID_HANDLE;

constexpr bool IsServiceLost(LONG result)
{
    return result == SCARD_E_SERVICE_STOPPED;
}

} // namespace vk::pcsc
