// What the traced exports share. Each is one use of Traced around the API method of its name.
#pragma once

#include "API.h"
#include "Trace/CallTrace.h"

namespace vk {

inline AppletLookup BySession(CK_SESSION_HANDLE hSession) noexcept
{
    return {[](CK_ULONG session) { return API::Instance().GetAppletNameBySession(session); }, hSession};
}

inline AppletLookup ByClosingSession(CK_SESSION_HANDLE hSession) noexcept
{
    AppletLookup lookup = BySession(hSession);
    lookup.beforeCall = true;
    return lookup;
}

inline AppletLookup BySlot(CK_SLOT_ID slotID) noexcept
{
    return {[](CK_ULONG slot) { return API::Instance().GetAppletNameBySlot(slot); }, slotID};
}

// The calls that the module does not offer answer so in every state and for all arguments.
inline CK_RV NotSupported() noexcept
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

inline CK_RV NotParallel() noexcept
{
    return CKR_FUNCTION_NOT_PARALLEL;
}

} // namespace vk
