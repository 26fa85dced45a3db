// What all extension exports share: the function list, the guard, the caller's inputs and the buffers handed out.
#pragma once

#include "Tools/Bytes.h"
#include "Tools/Error.h"

#include <string>

namespace vk {

// The list through which the extensions reach tokens. It must live as long as it is in use.
void SetExtensionsFunctionList(const CK_FUNCTION_LIST* list) noexcept;
// Null until the first C_Initialize.
const CK_FUNCTION_LIST* GetExtensionsFunctionList() noexcept;

bool IsHardwareHashOn() noexcept;

// Sets the host's OpenSSL errors aside and puts them back at the end, so that the thread's queue is ours meanwhile.
// A mark would not do: a handshake empties the queue, and a long chain of errors pushes the host's out of it.
class PrivateErrorQueue
{
public:
    PrivateErrorQueue();
    ~PrivateErrorQueue();
    PrivateErrorQueue(const PrivateErrorQueue&) = delete;
    PrivateErrorQueue& operator=(const PrivateErrorQueue&) = delete;

private:
    struct Entry
    {
        unsigned long code;
        std::string file;
        int line;
        std::string function;
        std::string text;
    };

    std::vector<Entry> m_HostErrors;
};

// Empties this thread's OpenSSL queue into one text for a log line.
std::string TakeOpenSSLErrors();

// The body of an extension export: what the function returns or throws, and CKR_OK when it does neither.
template <class Function>
CK_RV Extension(const Function& function, const char* call = __builtin_FUNCTION(),
                SourcePosition where = SourcePosition::Current()) noexcept
{
    try {
        const PrivateErrorQueue errors;
        if constexpr (std::is_void_v<decltype(function())>) {
            function();
            return CKR_OK;
        } else {
            return function();
        }
    } catch (const Error& error) {
        return error.Code();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        Log({"%s: Unexpected error in %s\n", where}, call);
        return CKR_GENERAL_ERROR;
    }
}

// A caller's bytes. A null pointer, or more than OpenSSL's `int` can count, is CKR_ARGUMENTS_BAD.
ByteView Input(const CK_BYTE* data, CK_ULONG length, SourcePosition where = SourcePosition::Current());

// A caller's array that may be absent.
template <class T>
std::span<const T> OptionalArray(const T* elements, CK_ULONG count)
{
    return {elements, elements ? count : 0};
}

// Where a caller takes a buffer that it releases with vkPKCS11xFreeBuffer.
class AllocatedOutput
{
public:
    // A null pointer is CKR_ARGUMENTS_BAD.
    AllocatedOutput(CK_BYTE_PTR* buffer, CK_ULONG* length, SourcePosition where = SourcePosition::Current());

    // No bytes leave the caller's pointer and length as they are.
    void Store(ByteView bytes) const;
    // With a terminator, which the length includes.
    void StoreText(std::string_view text) const;
    // Stores both or neither.
    static void StoreBoth(const AllocatedOutput& first, ByteView firstBytes, const AllocatedOutput& second,
                          ByteView secondBytes);

private:
    CK_BYTE_PTR* m_pBuffer;
    CK_ULONG* m_pLength;
};

} // namespace vk
