// The platform's PC/SC interface, under the names of WinSCard's single-byte functions, and where the two services
// answer differently.
#pragma once

// Windows/PcscDialect.h or PcscLite/PcscDialect.h: the build puts the target's own folder on the include path.
#include "PcscDialect.h"

namespace vk::pcsc {

constexpr bool IsServiceDown(LONG result)
{
    return IsServiceLost(result) || result == SCARD_E_NO_SERVICE;
}

constexpr DWORD kAnyProtocol = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr DWORD kAtrAttribute = 0x00090303;
constexpr char kPnpReader[] = R"(\\?PnP?\Notification)";

} // namespace vk::pcsc
