#include "Operations/ICryptoOperation.h"

#include "Tools/Error.h"

#include <array>
#include <functional>
#include <limits>
#include <utility>

namespace vk {

namespace {

using Outcome = ICryptoOperation::Outcome;

bool Overlap(ByteView left, ByteView right)
{
    const std::less<const uint8_t*> before;
    return before(left.data(), right.data() + right.size()) && before(right.data(), left.data() + left.size());
}

Outcome Deliver(std::optional<Bytes>& kept, CK_BYTE* out, CK_ULONG& outLength)
{
    Require(kept->size() <= std::numeric_limits<CK_ULONG>::max(), CKR_DATA_LEN_RANGE);
    const size_t room = std::exchange(outLength, static_cast<CK_ULONG>(kept->size()));
    if (!out)
        return Outcome::SizeReported;
    if (room < kept->size())
        return Outcome::BufferTooSmall;

    CopyTo({out, kept->size()}, *kept);
    kept.reset();
    return Outcome::Delivered;
}

} // namespace

void ICryptoOperation::Init()
{
    if (m_Initialized) {
        Log("%s: Crypto operation already initialized\n");
        Raise(CKR_GENERAL_ERROR);
    }
    DoInit();
    m_Initialized = true;
    m_UpdateResult.reset();
    m_FinalResult.reset();
}

Outcome ICryptoOperation::Update(ByteView in, CK_BYTE* out, CK_ULONG& outLength)
{
    CheckInitialized();
    if (CanWriteDirectly(in, out, outLength)) {
        outLength = static_cast<CK_ULONG>(DoUpdate(in, {out, GetUpdateBound(in.size())}));
        return Outcome::Delivered;
    }
    if (!m_UpdateResult)
        m_UpdateResult = Update(in);
    return Deliver(m_UpdateResult, out, outLength);
}

Outcome ICryptoOperation::Final(CK_BYTE* out, CK_ULONG& outLength)
{
    if (!m_FinalResult)
        m_FinalResult = Final();
    return Deliver(m_FinalResult, out, outLength);
}

Outcome ICryptoOperation::Process(ByteView in, CK_BYTE* out, CK_ULONG& outLength)
{
    if (!m_ProcessResult) {
        CheckInitialized();
        if (CanWriteDirectly(in, out, outLength))
            return ProcessDirectly(in, out, outLength);
        m_ProcessResult = Process(in);
    }
    return Deliver(m_ProcessResult, out, outLength);
}

Outcome ICryptoOperation::ProcessDirectly(ByteView in, CK_BYTE* out, CK_ULONG& outLength)
{
    const MutableByteView room(out, GetUpdateBound(in.size()));
    // Plain text whose padding turns out to be bad is not left with the caller.
    Rollback wipe([&] { WipeMemory(room.data(), room.size()); });

    const ByteView head = room.first(DoUpdate(in, room));
    // A cipher's last block fits on the stack, where it costs a short message no allocation.
    std::array<uint8_t, kStackBlock> block;
    const ScopeExit wipeBlock([&] { WipeMemory(block.data(), block.size()); });
    const bool large = GetBlockSize() > block.size();
    const Bytes largeBlock = large ? Final() : Bytes();
    const ByteView tail = large ? ByteView(largeBlock) : FinalInto(block);
    if (head.size() + tail.size() > outLength) {
        m_ProcessResult = Concat({head, tail});
        return Deliver(m_ProcessResult, out, outLength);
    }

    CopyTo({out + head.size(), tail.size()}, tail);
    outLength = static_cast<CK_ULONG>(head.size() + tail.size());
    wipe.Commit();
    return Outcome::Delivered;
}

ByteView ICryptoOperation::FinalInto(MutableByteView block)
{
    CheckInitialized();
    const size_t size = DoFinal(block.first(GetBlockSize()));
    m_Initialized = false;
    return block.first(size);
}

Bytes ICryptoOperation::Update(ByteView in)
{
    CheckInitialized();
    if (m_UpdateResult)
        return *std::exchange(m_UpdateResult, std::nullopt);

    Bytes result;
    result.reserve(GetUpdateBound(in.size()) + GetBlockSize()); // Process appends the last block.
    result.resize(GetUpdateBound(in.size()));
    result.resize(DoUpdate(in, result));
    return result;
}

Bytes ICryptoOperation::Final()
{
    CheckInitialized();
    Bytes result(GetBlockSize());
    result.resize(DoFinal(result));
    m_Initialized = false;
    return result;
}

Bytes ICryptoOperation::Process(ByteView in)
{
    Bytes result = Update(in);
    Append(result, Final());
    return result;
}

void ICryptoOperation::CheckInitialized() const
{
    if (!m_Initialized) {
        Log("%s: Crypto operation not initialized\n");
        Raise(CKR_GENERAL_ERROR);
    }
}

bool ICryptoOperation::CanWriteDirectly(ByteView in, const CK_BYTE* out, size_t room) const
{
    if (!out || m_UpdateResult)
        return false;
    const size_t bound = GetUpdateBound(in.size());
    return bound <= room && !Overlap(in, {out, bound});
}

} // namespace vk
