// The platform's PC/SC interface, under the names of WinSCard's single-byte functions, and where the two services
// answer differently.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <winscard.h>

namespace vk::pcsc {

#ifdef _WIN32

using ReaderState = SCARD_READERSTATEA;

constexpr LONG kBadHandle = ERROR_INVALID_HANDLE;

constexpr bool IsServiceLost(LONG result)
{
    return result == SCARD_E_SERVICE_STOPPED;
}

#else

#define SCardConnectA SCardConnect
#define SCardGetStatusChangeA SCardGetStatusChange
#define SCardListReadersA SCardListReaders
#define SCardStatusA SCardStatus

using ReaderState = SCARD_READERSTATE;

constexpr LONG kBadHandle = SCARD_E_INVALID_HANDLE;

// The first call to meet the closed socket reports a communication error, the later ones no service.
constexpr bool IsServiceLost(LONG result)
{
    return result == SCARD_E_SERVICE_STOPPED || result == SCARD_F_COMM_ERROR || result == SCARD_E_NO_SERVICE;
}

#endif

constexpr bool IsServiceDown(LONG result)
{
    return IsServiceLost(result) || result == SCARD_E_NO_SERVICE;
}

constexpr DWORD kAnyProtocol = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr DWORD kAtrAttribute = 0x00090303;
constexpr char kPnpReader[] = R"(\\?PnP?\Notification)";

} // namespace vk::pcsc
