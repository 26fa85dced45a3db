// Where pcsc-lite differs from WinSCard: WinSCard's single-byte names for its functions, its handle error, and how it
// says that the service has gone.
#pragma once

#include <winscard.h>

#define SCardConnectA SCardConnect
#define SCardGetStatusChangeA SCardGetStatusChange
#define SCardListReadersA SCardListReaders
#define SCardStatusA SCardStatus

namespace vk::pcsc {

using ReaderState = SCARD_READERSTATE;

constexpr LONG kBadHandle = SCARD_E_INVALID_HANDLE;

// The first call to meet the closed socket reports a communication error, the later ones no service.
constexpr bool IsServiceLost(LONG result)
{
    return result == SCARD_E_SERVICE_STOPPED || result == SCARD_F_COMM_ERROR || result == SCARD_E_NO_SERVICE;
}

} // namespace vk::pcsc
