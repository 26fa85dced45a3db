// Entries for templates.
#include "Trace/TraceEntry.h"

#include "Trace/Names.h"
#include "Trace/TraceText.h"

#include <algorithm>
#include <cstring>

namespace vk::trace {
namespace {

// A closed range of attribute types; with one value given, last copies first, so the range holds
// that type alone.
struct TypeRange
{
    CK_ATTRIBUTE_TYPE first;
    CK_ATTRIBUTE_TYPE last = first;
};

constexpr TypeRange kTrustPurposes = {0xCE536350, 0xCE53635F};
// Listed as printable but not as numbers, so values that aren't one or four bytes long come out as
// byte lists.
constexpr TypeRange kCertificateHashes = {0xCE5363B4, 0xCE5363B5};

// The values of all other types stay out of the log.
constexpr TypeRange kPrintableAttributes[] = {
    {CKA_CLASS, CKA_LABEL},
    {CKA_APPLICATION},
    {CKA_OBJECT_ID},
    {CKA_CERTIFICATE_TYPE, CKA_HASH_OF_ISSUER_PUBLIC_KEY},
    {CKA_CHECK_VALUE},
    {CKA_KEY_TYPE, CKA_DERIVE},
    {CKA_START_DATE, CKA_END_DATE},
    {CKA_MODULUS, CKA_PUBLIC_EXPONENT},
    {CKA_EXTRACTABLE, CKA_KEY_GEN_MECHANISM},
    {CKA_MODIFIABLE},
    {CKA_SECONDARY_AUTH, CKA_ALWAYS_AUTHENTICATE},
    {CKA_WRAP_WITH_TRUSTED},
    {CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE},
    {CKA_GOSTR3410_PARAMS, CKA_GOST28147_PARAMS},
    {CKA_RESET_ON_INIT, CKA_HAS_RESET},
    {CKA_PIXEL_X, CKA_BITS_PER_PIXEL},
    {CKA_CHAR_SETS, CKA_MIME_TYPES},
    {CKA_MECHANISM_TYPE, CKA_SUPPORTED_CMS_ATTRIBUTES},
    {CKA_ALLOWED_MECHANISMS},
    kTrustPurposes,
    kCertificateHashes,
};

// The printable types that hold a CK_ULONG. Where that has 8 bytes, only the type tells it from a date or a label.
constexpr TypeRange kNumberAttributes[] = {
    {CKA_CLASS},
    {CKA_CERTIFICATE_TYPE},
    {CKA_CERTIFICATE_CATEGORY, CKA_JAVA_MIDP_SECURITY_DOMAIN},
    {CKA_KEY_TYPE},
    {CKA_MODULUS_BITS},
    {CKA_KEY_GEN_MECHANISM},
    {CKA_AUTH_PIN_FLAGS},
    {CKA_PIXEL_X, CKA_CHAR_COLUMNS},
    {CKA_BITS_PER_PIXEL},
    {CKA_MECHANISM_TYPE},
    kTrustPurposes,
};

// Both ends count as inside. Among the printable ranges, CKA_VALUE (0x11) falls between
// CKA_APPLICATION (0x10) and CKA_OBJECT_ID (0x12) and is therefore in none.
bool IsAmong(std::span<const TypeRange> ranges, CK_ATTRIBUTE_TYPE type)
{
    return std::ranges::any_of(ranges, [&](TypeRange range) { return range.first <= type && type <= range.last; });
}

template <class Number>
std::string NumberText(CK_ATTRIBUTE_TYPE type, ByteView value)
{
    Number number = 0;
    // The value may be unaligned, so the number is copied out. This reads sizeof number bytes
    // without a check: ValueText calls it just for values of exactly that size.
    std::memcpy(&number, value.data(), sizeof number);
    const char* className = type == CKA_CLASS ? ObjectClassName(number) : nullptr;
    return FormatHex32(number) + ' ' + (className ? Printed("(%s) ", className) : "");
}

std::string ValueText(CK_ATTRIBUTE_TYPE type, ByteView value)
{
    // This check comes first so that no later branch can print a value whose type isn't listed.
    if (!IsAmong(kPrintableAttributes, type))
        return kHidden;
    // Size alone decides here, so any listed type with four bytes, a label too, is shown as a
    // number.
    if (value.size() == sizeof(uint32_t))
        return NumberText<uint32_t>(type, value);
    // Matters for an eight-byte CK_ULONG; a four-byte one was handled above. A CKA_START_DATE has
    // eight bytes too but isn't listed as a number, and goes on to the byte list.
    if (value.size() == sizeof(CK_ULONG) && IsAmong(kNumberAttributes, type))
        return NumberText<CK_ULONG>(type, value);
    if (value.size() == 1 && (type == CKA_TOKEN || type == CKA_SENSITIVE))
        return value.front() ? "true " : "false ";
    if (value.size() == 1)
        return FormatHex8(value.front()) + ' ';
    if (type == CKA_LABEL)
        return std::string(AsText(value));
    return Printed("%s; total %u bytes ", FormatBytes(value), value.size());
}

std::string FormatAttribute(const CK_ATTRIBUTE& attribute)
{
    // This must come before the view is formed below: an unavailable length is a huge number, and
    // a view that long would reach far past the buffer.
    if (!HoldsBytes(attribute.pValue, attribute.ulValueLen))
        return kEmpty;
    const char* name = AttributeName(attribute.type);
    return FormatHex32(attribute.type) + (name ? Printed(" (%s): ", name) : "") +
           ValueText(attribute.type, {static_cast<const uint8_t*>(attribute.pValue), attribute.ulValueLen});
}

// The span is built unchecked, so callers first rule out a null pointer.
std::span<const CK_ATTRIBUTE> Attributes(const TraceEntry& entry)
{
    return {static_cast<const CK_ATTRIBUTE*>(entry.pointer), entry.value};
}

std::string TemplateText(const TraceEntry& entry, CK_RV)
{
    if (!HoldsBytes(entry.pointer, entry.value))
        return Named(entry.name, kEmpty);

    std::string text;
    // FormatAttribute always returns some text, so an empty string marks the first attribute and
    // the separator stands just between entries.
    for (const CK_ATTRIBUTE& attribute : Attributes(entry))
        text += (text.empty() ? "" : ";") + FormatAttribute(attribute);
    return Named(entry.name, Printed(" %u total: %s", entry.value, text));
}

// Three failures concern single attributes: those are marked unavailable and the others are filled all the same.
bool WasFilled(const TraceEntry& entry, CK_RV result)
{
    if (result != CKR_ATTRIBUTE_SENSITIVE && result != CKR_ATTRIBUTE_TYPE_INVALID && result != CKR_BUFFER_TOO_SMALL)
        return result == CKR_OK;
    // One mark is enough to show that the attributes were gone through. With
    // CKR_ATTRIBUTE_SENSITIVE and one of two lengths unavailable, the template is printed and that
    // attribute shows as "<empty>"; without a mark the whole template does.
    return entry.pointer && std::ranges::any_of(Attributes(entry), [](const CK_ATTRIBUTE& attribute) {
               return attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION;
           });
}

} // namespace

// An input template is readable whatever the call returned, so TemplateText ignores the result.
TraceEntry FormatTemplate(const char* name, const CK_ATTRIBUTE* attributes, CK_ULONG count) noexcept
{
    return {TemplateText, name, attributes, count};
}

TraceEntry FormatOutputTemplate(const char* name, const CK_ATTRIBUTE* attributes, CK_ULONG count) noexcept
{
    const auto format = [](const TraceEntry& entry, CK_RV result) {
        return WasFilled(entry, result) ? TemplateText(entry, result) : Named(entry.name, kEmpty);
    };
    return {format, name, attributes, count};
}

} // namespace vk::trace
