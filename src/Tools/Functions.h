// Small byte and text functions that the slot, the drivers and the software mechanisms share.
#pragma once

#include "AttributeList.h"
#include "Tools/Bytes.h"
#include "Tools/Error.h"

#include <cstring>
#include <string>
#include <type_traits>

namespace vk {

constexpr size_t MAX_LABEL_BYTE_SIZE = 32;

// Upper-case digits without separators. The text is not wiped, so it is not for secrets.
std::string ToHex(ByteView bytes);

// Reports `required` through `pulLen` in every case. Returns the buffer to fill, or null when the caller only asked
// for the size; a short buffer fails with CKR_BUFFER_TOO_SMALL.
uint8_t* CheckOutputBuffer(void* pBuffer, CK_ULONG* pulLen, size_t required,
                           SourcePosition where = SourcePosition::Current());

// A caller's record need not be aligned, so it is only ever copied in and out.
template <class Record>
Record ReadRecord(const void* pData)
{
    static_assert(std::is_trivially_copyable_v<Record>);
    Record record;
    std::memcpy(&record, pData, sizeof record);
    return record;
}

template <class Record>
void WriteRecord(void* pData, const Record& record)
{
    static_assert(std::is_trivially_copyable_v<Record> && !std::is_pointer_v<Record>);
    std::memcpy(pData, &record, sizeof record);
}

// A copy of the input record of a control call. One that also carries results goes back through WriteRecord.
template <class Record>
Record GetInputData(const void* pData, const CK_ULONG* pulDataLen, SourcePosition where = SourcePosition::Current())
{
    Require(pData && pulDataLen, CKR_ARGUMENTS_BAD, where);
    Require(*pulDataLen == sizeof(Record), CKR_DATA_LEN_RANGE, where);
    return ReadRecord<Record>(pData);
}

// The caller's room for the output record of a control call; false when only the size was asked for.
template <class Record>
class OutputData
{
public:
    explicit OutputData(void* pData) : m_pData(pData) {}

    explicit operator bool() const { return m_pData != nullptr; }
    Record Read() const { return ReadRecord<Record>(m_pData); }
    void Write(const Record& record) const { WriteRecord(m_pData, record); }

private:
    void* m_pData;
};

// if (const auto output = GetOutputData<IsdData>(pData, pulDataLen))
//     output.Write(ReadIsdData());
template <class Record>
OutputData<Record> GetOutputData(void* pData, CK_ULONG* pulDataLen, SourcePosition where = SourcePosition::Current())
{
    return OutputData<Record>(CheckOutputBuffer(pData, pulDataLen, sizeof(Record), where));
}

// On a card a CK_ULONG is 4 bytes, little-endian, whatever its width in memory. All ones stays all ones; another
// value that does not fit fails with CKR_ATTRIBUTE_VALUE_INVALID, and such a type with CKR_ATTRIBUTE_TYPE_INVALID.
AttributeList ULongAttributesToStorage(const AttributeList& attributes);
void ULongAttributesFromStorage(AttributeList& attributes);

// Pads a big-endian number with zeros, or trims its zeros, to `length` bytes. One that is too large stays as it is.
void NormalizeLength(size_t length, Bytes& number);

// No card command carries a PIN longer than a one-byte length can give, and no token takes one that long, even in
// UTF-8. A caller's PIN beyond it is refused before a byte of it is read; a PIN that is not given is no concern here.
constexpr CK_ULONG kMaxPinLength = 255;
void RequirePinLength(const CK_UTF8CHAR* pPin, CK_ULONG length, SourcePosition where = SourcePosition::Current());

// A UTF-8 label as tokens keep it: Windows-1251, padded with blanks to MAX_LABEL_BYTE_SIZE.
Bytes PrepareLabel(ByteView label);
Bytes PrepareLabel(const CK_UTF8CHAR* pLabel, CK_ULONG length);

// Fills a fixed-size text field with `value`, up to its first zero byte, and then blanks.
void CopyBlankPadded(std::string_view value, MutableByteView field);

// Uniform bytes from OpenSSL's cryptographically strong generator.
void FillPseudoRandom(MutableByteView buffer);
Bytes MakePseudoRandomBytes(size_t count);

// target[i] ^= source[i] over all of `target`; `source` may be longer.
void XorBytes(MutableByteView target, ByteView source);

} // namespace vk
