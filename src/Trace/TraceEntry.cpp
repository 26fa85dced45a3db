// Entries for numbers, pointers, arrays and mechanisms.
#include "Trace/TraceEntry.h"

#include "Trace/Names.h"
#include "Trace/TraceText.h"

#include <optional>

namespace vk {
namespace trace {
namespace {

std::string MechanismTypeText(CK_MECHANISM_TYPE type)
{
    const char* name = MechanismName(type);
    return FormatHex32(type) + (name ? Printed(" (%s) ", name) : "");
}

std::string PointeeText(const TraceEntry& entry, CK_RV)
{
    const auto* value = static_cast<const CK_ULONG*>(entry.pointer);
    return Named(entry.name, value ? FormatHex32(*value) : kEmpty);
}

// After a failure the count may be the size needed, which is more than the caller's array has.
std::optional<std::span<const CK_ULONG>> FilledArray(const TraceEntry& entry, CK_RV result)
{
    if (result != CKR_OK || !entry.pointer || !entry.count)
        return std::nullopt;
    return std::span(static_cast<const CK_ULONG*>(entry.pointer), *entry.count);
}

} // namespace

TraceEntry FormatULong(const char* name, CK_ULONG value) noexcept
{
    return {[](const TraceEntry& entry, CK_RV) { return Named(entry.name, FormatHex32(entry.value)); }, name, nullptr,
            value};
}

TraceEntry FormatByte(const char* name, CK_BYTE value) noexcept
{
    const auto format = [](const TraceEntry& entry, CK_RV) {
        return Named(entry.name, FormatHex8(static_cast<CK_BYTE>(entry.value)));
    };
    return {format, name, nullptr, value};
}

TraceEntry FormatBool(const char* name, CK_BBOOL value) noexcept
{
    return {[](const TraceEntry& entry, CK_RV) { return Named(entry.name, entry.value ? "true" : "false"); }, name,
            nullptr, value};
}

TraceEntry FormatPointer(const char* name, const void* pointer) noexcept
{
    const auto format = [](const TraceEntry& entry, CK_RV) {
        return Named(entry.name, entry.pointer ? Printed("%p", entry.pointer) : kEmpty);
    };
    return {format, name, pointer};
}

TraceEntry FormatPointer(const char* name, CK_NOTIFY function) noexcept
{
    return FormatPointer(name, reinterpret_cast<const void*>(function));
}

TraceEntry FormatFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) noexcept
{
    return FormatPointer("ppFunctionList", ppFunctionList);
}

TraceEntry FormatFixedText(const char* name, const CK_UTF8CHAR* text, CK_ULONG length) noexcept
{
    const auto format = [](const TraceEntry& entry, CK_RV) {
        const auto* characters = static_cast<const char*>(entry.pointer);
        return Named(entry.name, characters ? std::string_view(characters, entry.value) : kEmpty);
    };
    return {format, name, text, length};
}

TraceEntry FormatUserType(CK_USER_TYPE userType) noexcept
{
    const auto format = [](const TraceEntry& entry, CK_RV) {
        switch (entry.value) {
        case CKU_SO:
            return Named(entry.name, "admin");
        case CKU_USER:
            return Named(entry.name, "user");
        case CKU_CONTEXT_SPECIFIC:
            return Named(entry.name, "context specific");
        default:
            return std::string();
        }
    };
    return {format, "userType", nullptr, userType};
}

TraceEntry FormatControlCode(CK_ULONG operation) noexcept
{
    const auto format = [](const TraceEntry& entry, CK_RV) {
        const char* name = ControlCodeName(entry.value);
        return Named(entry.name, FormatHex32(entry.value) + (name ? Printed(" (%s)", name) : ""));
    };
    return {format, "operation", nullptr, operation};
}

TraceEntry FormatMechanismType(const char* name, CK_MECHANISM_TYPE type) noexcept
{
    return {[](const TraceEntry& entry, CK_RV) { return Named(entry.name, MechanismTypeText(entry.value)); }, name,
            nullptr, type};
}

TraceEntry FormatMechanism(const CK_MECHANISM* pMechanism) noexcept
{
    const auto format = [](const TraceEntry& entry, CK_RV) {
        if (!entry.pointer)
            return std::string();
        const auto [type, parameter, length] = *static_cast<const CK_MECHANISM*>(entry.pointer);
        const std::string bytes =
            HoldsBytes(parameter, length) ? FormatBytes({static_cast<const uint8_t*>(parameter), length}) : kEmpty;
        return Named(entry.name, MechanismTypeText(type) + "; " + bytes);
    };
    return {format, "pMechanism", pMechanism};
}

TraceEntry FormatCapacity(const char* name, const CK_ULONG* length) noexcept
{
    return FormatULongPtr(name, length);
}

TraceEntry FormatULongPtr(const char* name, const CK_ULONG* value) noexcept
{
    return {PointeeText, name, value};
}

TraceEntry FormatULongArray(const char* name, const CK_ULONG* values, const CK_ULONG* count) noexcept
{
    const auto format = [](const TraceEntry& entry, CK_RV result) {
        const auto array = FilledArray(entry, result);
        if (!array)
            return Named(entry.count ? entry.name : "", kEmpty);

        std::string text;
        for (const CK_ULONG value : *array)
            text += FormatHex32(value);
        return Named(entry.name, text);
    };
    return {format, name, values, 0, count};
}

TraceEntry FormatMechanismList(const CK_MECHANISM_TYPE* types, const CK_ULONG* count) noexcept
{
    const auto format = [](const TraceEntry& entry, CK_RV result) {
        const auto array = FilledArray(entry, result);
        if (!array)
            return Named(entry.name, kEmpty);

        std::string text;
        for (const CK_MECHANISM_TYPE& type : *array)
            text += MechanismTypeText(type) + (&type == &array->back() ? " " : "; ");
        return Named(entry.name, text);
    };
    return {format, "pMechanismList", types, 0, count};
}

} // namespace trace

TraceEntry::TraceEntry(const char* hiddenName) noexcept
    : TraceEntry([](const TraceEntry& entry, CK_RV) { return trace::Named(entry.name, trace::kHidden); }, hiddenName,
                 nullptr)
{
}

} // namespace vk
