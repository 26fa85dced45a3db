/*
 * Holds the checks and conversions between a caller's arguments and what a token stores. Numeric
 * attributes are recognised by type and size, then rewritten number by number between the width of
 * CK_ULONG and 4 bytes. Labels are converted and padded to a fixed size, and big-endian numbers
 * are brought to a wanted length. Bad input leaves through Require with a specific code, while
 * Assert guards sizes inside the module.
 */
#include "Tools/Functions.h"

#include "Tools/AttributeTypes.h"
#include "Tools/ByteReader.h"
#include "Tools/CodePage.h"
#include "Tools/OpenSSLWrappers.h"

#include <openssl/rand.h>

#include <algorithm>

namespace vk {
namespace {

constexpr uint8_t kBlank = ' ';

constexpr CK_ULONG kAllOnes = ~CK_ULONG{0};
constexpr uint32_t kStoredAllOnes = ~uint32_t{0};

// Whether the value is made of numbers of `width` bytes. One of a wrong size is left for its reader to refuse.
bool HoldsNumbers(CK_ATTRIBUTE_TYPE type, ByteView value, size_t width)
{
    // This attribute is a list, so any multiple of the width counts, including an empty value,
    // which stays empty. The other numeric attributes hold exactly one number.
    if (type == CKA_ALLOWED_MECHANISMS)
        return value.size() % width == 0;
    return value.size() == width && std::ranges::find(kULongAttributes, type) != std::end(kULongAttributes);
}

bool FitsStorage(CK_ULONG number)
{
    return number == static_cast<uint32_t>(number);
}

Bytes NarrowNumbers(ByteView value)
{
    Bytes stored;
    for (ByteReader reader(value, CKR_GENERAL_ERROR); !reader.AtEnd();) {
        const CK_ULONG number = BytesToLong(reader.Read(sizeof(CK_ULONG)));
        // All ones has to be let through by name: where CK_ULONG has 8 bytes it does not fit, yet
        // the cast below turns it into the stored all ones. 0x100000000 is refused.
        Require(number == kAllOnes || FitsStorage(number), CKR_ATTRIBUTE_VALUE_INVALID);
        Append(stored, LittleEndian32(static_cast<uint32_t>(number)));
    }
    return stored;
}

Bytes WidenNumbers(ByteView stored)
{
    Bytes value;
    for (ByteReader reader(stored, CKR_GENERAL_ERROR); !reader.AtEnd();) {
        // HoldsNumbers has already made sure that the size is a multiple of 4, so the reader does
        // not run short.
        const uint32_t number = reader.ReadLittleEndian32();
        Append(value, LongToBytes(number == kStoredAllOnes ? kAllOnes : number));
    }
    return value;
}

} // namespace

std::string ToHex(ByteView bytes)
{
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

uint8_t* CheckOutputBuffer(void* pBuffer, CK_ULONG* pulLen, size_t required, SourcePosition where)
{
    Require(pulLen, CKR_ARGUMENTS_BAD, where);
    // Must be worked out before the next line overwrites the caller's size. With 16 bytes of room
    // and 32 required, the caller gets 32 in `pulLen` and then the error.
    const bool fits = !pBuffer || *pulLen >= required;
    *pulLen = static_cast<CK_ULONG>(required);
    Require(fits, CKR_BUFFER_TOO_SMALL, where);
    return static_cast<uint8_t*>(pBuffer);
}

AttributeList ULongAttributesToStorage(const AttributeList& attributes)
{
    AttributeList stored;
    for (const auto& [type, value] : attributes) {
        // The type is stored in 4 bytes as well, so it is checked even when the value is not
        // numeric.
        Require(FitsStorage(type), CKR_ATTRIBUTE_TYPE_INVALID);
        if (HoldsNumbers(type, value, sizeof(CK_ULONG)))
            stored.SetAttribute(type, NarrowNumbers(value));
        else
            stored.SetAttribute(type, value);
    }
    return stored;
}

void ULongAttributesFromStorage(AttributeList& attributes)
{
    if constexpr (sizeof(CK_ULONG) == sizeof(uint32_t)) {
        Log("%s: CK_ULONG size is equal to %d - no conversion needed\n", sizeof(CK_ULONG));
        return;
    }
    for (const auto& [type, value] : attributes) {
        if (HoldsNumbers(type, value, sizeof(uint32_t)))
            attributes.SetAttribute(type, WidenNumbers(value));
    }
}

void NormalizeLength(size_t length, Bytes& number)
{
    if (number.size() == length)
        return;

    Log("%s: Normalization to %d from %d\n", length, number.size());
    // A 31-byte number brought to 32 gets one zero in front, which leaves its big-endian value
    // unchanged.
    if (number.size() < length) {
        number.insert(number.begin(), length - number.size(), 0);
        return;
    }

    // The surplus is at the front. Of 33 bytes brought to 32, the first goes only if it is zero;
    // otherwise all 33 stay, so a caller that needs the exact length must check the size
    // afterwards.
    const auto surplusEnd = number.end() - static_cast<ptrdiff_t>(length);
    const bool canBeTrimmed = std::all_of(number.begin(), surplusEnd, [](uint8_t byte) { return byte == 0; });
    // The number may be a key or a shared secret.
    Log("%s: CanBeTrimmed = %d for %s\n", canBeTrimmed, "<hidden>");
    if (canBeTrimmed)
        number.erase(number.begin(), surplusEnd);
}

void RequirePinLength(const CK_UTF8CHAR* pPin, CK_ULONG length, SourcePosition where)
{
    Require(!pPin || length <= kMaxPinLength, CKR_PIN_LEN_RANGE, where);
}

Bytes PrepareLabel(ByteView label)
{
    Bytes prepared;
    Require(utf8toExactCP1251(label, prepared), CKR_DATA_INVALID);
    // The limit applies after conversion: 32 Cyrillic letters are 64 bytes of UTF-8 but fit here.
    // A longer label fails as a broken internal condition, with CKR_GENERAL_ERROR, so callers have
    // to limit it first.
    Assert(prepared.size() <= MAX_LABEL_BYTE_SIZE, "prepared.size() <= MAX_LABEL_BYTE_SIZE");
    prepared.resize(MAX_LABEL_BYTE_SIZE, kBlank);
    return prepared;
}

Bytes PrepareLabel(const CK_UTF8CHAR* pLabel, CK_ULONG length)
{
    // A null label counts as empty whatever `length` says, and comes out as all blanks.
    return PrepareLabel(ByteView(pLabel, pLabel ? length : 0));
}

void CopyBlankPadded(std::string_view value, MutableByteView field)
{
    // Without a zero byte find() gives npos, so the field's size becomes the limit. A longer value
    // is cut, and a full field has no terminator.
    const std::string_view text = value.substr(0, std::min(value.find('\0'), field.size()));
    std::ranges::fill(field.subspan(CopyTo(field, AsBytes(text))), kBlank);
}

void FillPseudoRandom(MutableByteView buffer)
{
    // OpenSSL counts in an int.
    constexpr size_t kLargestRequest = 1 << 30;
    const OpenSSLErrorScope errors;
    while (!buffer.empty()) {
        // Large buffers are filled in pieces so that the cast to int cannot overflow. If a later
        // piece fails, the earlier ones are already written.
        const size_t count = std::min(buffer.size(), kLargestRequest);
        Require(RAND_bytes(buffer.data(), static_cast<int>(count)) == 1, CKR_FUNCTION_FAILED);
        buffer = buffer.subspan(count);
    }
}

Bytes MakePseudoRandomBytes(size_t count)
{
    Bytes bytes(count);
    FillPseudoRandom(bytes);
    return bytes;
}

void XorBytes(MutableByteView target, ByteView source)
{
    // Checked before the loop, so a source that is too short leaves `target` untouched.
    Assert(source.size() >= target.size(), "source.size() >= target.size()");
    for (size_t i = 0; i < target.size(); ++i)
        target[i] ^= source[i];
}

} // namespace vk
