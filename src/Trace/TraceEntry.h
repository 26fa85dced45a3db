// The arguments of a traced call. An entry only remembers where its argument is: it becomes text after the call, and
// only if the log shows arguments.
#pragma once

#include <vkPKCS11.h>

#include <string>

namespace vk {

struct TraceEntry
{
    using Formatter = std::string (*)(const TraceEntry& entry, CK_RV result);

    // A bare name is an argument whose value stays out of the log: "pPin = <hidden>".
    TraceEntry(const char* hiddenName) noexcept;
    TraceEntry(Formatter formatter, const char* argumentName, const void* address, CK_ULONG number = 0,
               const CK_ULONG* countAddress = nullptr) noexcept
        : format(formatter), name(argumentName), pointer(address), value(number), count(countAddress)
    {
    }

    std::string Text(CK_RV result) const { return format(*this, result); }

    Formatter format;
    const char* name;
    const void* pointer;
    CK_ULONG value;
    const CK_ULONG* count;
};

namespace trace {

// What the caller gave.
TraceEntry FormatULong(const char* name, CK_ULONG value) noexcept;
TraceEntry FormatByte(const char* name, CK_BYTE value) noexcept;
TraceEntry FormatBool(const char* name, CK_BBOOL value) noexcept;
TraceEntry FormatPointer(const char* name, const void* pointer) noexcept;
TraceEntry FormatPointer(const char* name, CK_NOTIFY function) noexcept;
TraceEntry FormatFixedText(const char* name, const CK_UTF8CHAR* text, CK_ULONG length) noexcept;
TraceEntry FormatUserType(CK_USER_TYPE userType) noexcept;
TraceEntry FormatFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) noexcept;
TraceEntry FormatInitArgs(const void* pInitArgs) noexcept;
TraceEntry FormatMechanismType(const char* name, CK_MECHANISM_TYPE type) noexcept;
TraceEntry FormatMechanism(const CK_MECHANISM* pMechanism) noexcept;
TraceEntry FormatControlCode(CK_ULONG operation) noexcept;
TraceEntry FormatTemplate(const char* name, const CK_ATTRIBUTE* attributes, CK_ULONG count) noexcept;
// One number that the caller points to, whatever the result: it lies within the caller's bounds.
TraceEntry FormatULongPtr(const char* name, const CK_ULONG* value) noexcept;
// A length that brings a buffer's capacity in and takes a size out.
TraceEntry FormatCapacity(const char* name, const CK_ULONG* length) noexcept;

// What the call fills. After a failure these read "<empty>": the count may then exceed the caller's array, and a
// record may hold nothing that the call wrote.
TraceEntry FormatULongArray(const char* name, const CK_ULONG* values, const CK_ULONG* count) noexcept;
TraceEntry FormatMechanismList(const CK_MECHANISM_TYPE* types, const CK_ULONG* count) noexcept;
TraceEntry FormatOutputTemplate(const char* name, const CK_ATTRIBUTE* attributes, CK_ULONG count) noexcept;
TraceEntry FormatInfo(const CK_INFO* pInfo) noexcept;
TraceEntry FormatSlotInfo(const CK_SLOT_INFO* pInfo) noexcept;
TraceEntry FormatTokenInfo(const CK_TOKEN_INFO* pInfo) noexcept;
TraceEntry FormatSessionInfo(const CK_SESSION_INFO* pInfo) noexcept;
TraceEntry FormatMechanismInfo(const CK_MECHANISM_INFO* pInfo) noexcept;

} // namespace trace
} // namespace vk
