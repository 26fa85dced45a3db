// An encryption or decryption. A result that the caller has no room for is kept and handed out by the repeated
// call, so the cipher never sees an input twice.
#pragma once

#include "Operations/ISessionOperation.h"
#include "Tools/Bytes.h"

#include <vkPKCS11.h>

#include <optional>

namespace vk {

class ICryptoOperation : public ISessionOperation
{
public:
    enum class Outcome
    {
        Delivered,
        SizeReported,   // there was no buffer; the result is kept
        BufferTooSmall, // the result is kept
    };

    void Init();

    // `outLength` is the room at `out` on entry and the length of the result on return.
    Outcome Update(ByteView in, CK_BYTE* out, CK_ULONG& outLength);
    Outcome Final(CK_BYTE* out, CK_ULONG& outLength);
    Outcome Process(ByteView in, CK_BYTE* out, CK_ULONG& outLength);

    // The same steps for callers inside the module.
    Bytes Update(ByteView in);
    Bytes Final();
    Bytes Process(ByteView in);

    // The most that DoFinal produces, and the most that DoUpdate produces beyond the length of its input.
    virtual size_t GetBlockSize() const = 0;
    // Takes effect in Init.
    virtual void SetPadding(bool /*padding*/) {}

protected:
    // The most that DoUpdate would now produce for so much input. A cipher that knows better than the block size
    // lets a caller's buffer of just the right size be written directly.
    virtual size_t GetUpdateBound(size_t inLength) const { return inLength + GetBlockSize(); }

    virtual void DoInit() = 0;
    // Both return the number of bytes written. `out` has the room stated above and does not overlap `in`.
    virtual size_t DoUpdate(ByteView in, MutableByteView out) = 0;
    virtual size_t DoFinal(MutableByteView out) = 0;

private:
    void CheckInitialized() const;
    bool CanWriteDirectly(ByteView in, const CK_BYTE* out, size_t room) const;
    Outcome ProcessDirectly(ByteView in, CK_BYTE* out, CK_ULONG& outLength);
    // Final into a block of at least GetBlockSize bytes.
    ByteView FinalInto(MutableByteView block);

    static constexpr size_t kStackBlock = 64;

    bool m_Initialized = false;
    std::optional<Bytes> m_UpdateResult;
    std::optional<Bytes> m_FinalResult;
    std::optional<Bytes> m_ProcessResult;
};

} // namespace vk
