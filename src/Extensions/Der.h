// Between bytes and OpenSSL's objects: FromDer(d2i_X509, bytes, CKR_...), ToDer(i2d_X509, certificate).
#pragma once

#include "Tools/OpenSSLWrappers.h"

#include <utility>

namespace vk {

// Null when the bytes do not begin with a T. The caller owns the result.
template <class T>
T* TryFromDer(T* (*decode)(T**, const unsigned char**, long), ByteView bytes)
{
    const unsigned char* position = bytes.data();
    if (bytes.empty() || !std::in_range<int>(bytes.size()))
        return nullptr;
    return decode(nullptr, &position, static_cast<long>(bytes.size()));
}

template <class T>
OpenSSLWrapper<T> FromDer(T* (*decode)(T**, const unsigned char**, long), ByteView bytes, CK_RV onFailure,
                          SourcePosition where = SourcePosition::Current())
{
    T* object = TryFromDer(decode, bytes);
    Require(object, onFailure, where);
    return OpenSSLWrapper<T>(object);
}

template <class Encode, class T>
Bytes ToDer(Encode encode, T* object, SourcePosition where = SourcePosition::Current())
{
    const int size = encode(object, nullptr);
    Require(size > 0, CKR_FUNCTION_FAILED, where);
    Bytes bytes(size);
    unsigned char* position = bytes.data();
    Require(encode(object, &position) == size, CKR_FUNCTION_FAILED, where);
    return bytes;
}

inline ByteView BytesOf(const ASN1_STRING* string)
{
    return {ASN1_STRING_get0_data(string), static_cast<size_t>(ASN1_STRING_length(string))};
}

// What a memory buffer holds, until its next change.
inline ByteView BytesOf(BIO* memory)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory, &data);
    return {reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)};
}

// A buffer that reads the bytes in place.
inline OpenSSLWrapper<BIO> ReadingBuffer(ByteView bytes)
{
    Require(std::in_range<int>(bytes.size()), CKR_HOST_MEMORY);
    const void* data = bytes.data();
    return OpenSSLWrapper(BIO_new_mem_buf(data ? data : "", static_cast<int>(bytes.size())));
}

} // namespace vk
