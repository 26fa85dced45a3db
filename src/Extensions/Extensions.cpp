/*
 * Carries bytes between C callers and the extensions, and keeps the state that all threads share:
 * the function list and the hardware hash switch, both atomic. Inputs are checked and viewed in
 * place, while outputs are copied into buffers that the caller later frees. PrivateErrorQueue
 * empties the thread's OpenSSL queue on construction and refills it on destruction.
 */
#include "Extensions/Extensions.h"

#include <openssl/err.h>

#include <atomic>
#include <cstdlib>
#include <utility>

namespace vk {
namespace {

std::atomic<const CK_FUNCTION_LIST*> g_FunctionList = nullptr;
std::atomic<CK_BBOOL> g_HardwareHash = CK_FALSE;

using CallerBuffer = std::unique_ptr<CK_BYTE, decltype(&vkPKCS11xFreeBuffer)>;

// Uses malloc because vkPKCS11xFreeBuffer releases with free. Empty input gives a null buffer,
// which HandOver takes as nothing to write.
CallerBuffer CopyForCaller(ByteView bytes)
{
    CallerBuffer buffer(nullptr, vkPKCS11xFreeBuffer);
    if (!bytes.empty()) {
        buffer.reset(static_cast<CK_BYTE*>(std::malloc(bytes.size())));
        Require(buffer && std::in_range<CK_ULONG>(bytes.size()), CKR_HOST_MEMORY);
        CopyTo({buffer.get(), bytes.size()}, bytes);
    }
    return buffer;
}

void HandOver(CallerBuffer buffer, size_t size, CK_BYTE_PTR* pBuffer, CK_ULONG* pLength) noexcept
{
    if (buffer) {
        *pBuffer = buffer.release();
        *pLength = static_cast<CK_ULONG>(size);
    }
}

} // namespace

void SetExtensionsFunctionList(const CK_FUNCTION_LIST* list) noexcept
{
    g_FunctionList = list;
}

const CK_FUNCTION_LIST* GetExtensionsFunctionList() noexcept
{
    return g_FunctionList;
}

bool IsHardwareHashOn() noexcept
{
    // Any value other than CK_TRUE, such as 2, counts as off.
    return g_HardwareHash == CK_TRUE;
}

PrivateErrorQueue::PrivateErrorQueue()
{
    const char* file = "";
    const char* function = "";
    const char* text = "";
    int line = 0;
    int flags = 0;
    // Takes the oldest error first, so the destructor can replay them in their order. The strings
    // are copied because the queue's entries get reused.
    while (const unsigned long code = ERR_get_error_all(&file, &line, &function, &text, &flags))
        m_HostErrors.push_back({code, file, line, function, text});
}

PrivateErrorQueue::~PrivateErrorQueue()
{
    ERR_clear_error();
    for (const Entry& entry : m_HostErrors) {
        ERR_new();
        ERR_set_debug(entry.file.c_str(), entry.line, entry.function.c_str());
        // The text goes through "%s" so that a percent sign in it is not read as a format.
        ERR_set_error(ERR_GET_LIB(entry.code), ERR_GET_REASON(entry.code), entry.text.empty() ? nullptr : "%s",
                      entry.text.c_str());
    }
}

std::string TakeOpenSSLErrors()
{
    std::string errors;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        errors.append(errors.empty() ? "" : "; ").append(text.data());
    }
    return errors;
}

ByteView Input(const CK_BYTE* data, CK_ULONG length, SourcePosition where)
{
    Require(data && std::in_range<int>(length), CKR_ARGUMENTS_BAD, where);
    return {data, length};
}

AllocatedOutput::AllocatedOutput(CK_BYTE_PTR* buffer, CK_ULONG* length, SourcePosition where)
    : m_pBuffer(buffer), m_pLength(length)
{
    Require(buffer && length, CKR_ARGUMENTS_BAD, where);
}

void AllocatedOutput::Store(ByteView bytes) const
{
    HandOver(CopyForCaller(bytes), bytes.size(), m_pBuffer, m_pLength);
}

void AllocatedOutput::StoreText(std::string_view text) const
{
    // The terminator makes "abc" four bytes long, and even an empty text yields a buffer.
    Store(Concat({AsBytes(text), "00"_hex}));
}

void AllocatedOutput::StoreBoth(const AllocatedOutput& first, ByteView firstBytes, const AllocatedOutput& second,
                                ByteView secondBytes)
{
    // Both copies exist before either output is written. If the second fails, the first is freed
    // and the caller sees no change; the last step cannot throw.
    CallerBuffer firstCopy = CopyForCaller(firstBytes);
    second.Store(secondBytes);
    HandOver(std::move(firstCopy), firstBytes.size(), first.m_pBuffer, first.m_pLength);
}

} // namespace vk

CK_RV vkPKCS11xUseHardwareHash(CK_BBOOL hardware)
{
    vk::g_HardwareHash = hardware;
    return CKR_OK;
}

CK_RV vkPKCS11xFreeBuffer(CK_BYTE_PTR buffer)
{
    std::free(buffer);
    return CKR_OK;
}
