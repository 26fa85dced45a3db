// The line that an exported call leaves in the log. An export is one use of Traced:
//
//     return Traced(__func__, BySession(hSession), [&] { return api.C_SignFinal(hSession, pSignature, pulLength); },
//                   {FormatULong("hSession", hSession)}, {"pSignature", "pulSignatureLen"});
#pragma once

#include "Trace/TraceEntry.h"

#include <chrono>
#include <initializer_list>

namespace vk {

using TraceEntries = std::initializer_list<TraceEntry>;

// How to learn the name of the applet that a call reaches; {} for a call that reaches none. Not used at level 0.
struct AppletLookup
{
    std::string (*find)(CK_ULONG sessionOrSlot) = nullptr;
    CK_ULONG sessionOrSlot = 0;
    bool beforeCall = false; // for a call that ends its session
};

// Writes its line when it ends: with CKR_GENERAL_ERROR and no arguments, unless SetResult came first.
class CallTrace
{
public:
    explicit CallTrace(const char* function, AppletLookup applet = {}) noexcept;
    ~CallTrace();
    CallTrace(const CallTrace&) = delete;
    CallTrace& operator=(const CallTrace&) = delete;

    // Returns `result`.
    CK_RV SetResult(CK_RV result, TraceEntries in = {}, TraceEntries out = {}) noexcept;

private:
    void FindAppletName() noexcept;

    const char* m_Function;
    AppletLookup m_Applet;
    std::chrono::steady_clock::time_point m_Start;
    std::string m_AppletName;
    std::string m_Arguments;
    CK_RV m_Result = CKR_GENERAL_ERROR;
};

template <class Call>
CK_RV Traced(const char* function, AppletLookup applet, Call call, TraceEntries in, TraceEntries out = {}) noexcept
{
    CallTrace callTrace(function, applet);
    try {
        return callTrace.SetResult(call(), in, out);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

} // namespace vk
