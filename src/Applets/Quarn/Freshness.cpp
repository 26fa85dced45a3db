/*
 * Keeps the change counters in the last four bytes of an eight-byte file, which is selected anew
 * for each access and rewritten whole.
 */
#include "Applets/Quarn/Freshness.h"

#include "Applets/Quarn/WellKnownPaths.h"
#include "Tools/Error.h"

namespace vk::Freshness {

namespace {

// Four bytes that belong to the minidriver, then the two counters.
constexpr ByteView kInitialContent = "00 06 00 04 3B 01 3B 01"_hex;
constexpr size_t kCountersOffset = 4;

Bytes ReadCacheFile(QuarnAPDU& apdu)
{
    apdu.SelectFileWithPath(WellKnownPaths::kCacheFile);
    Bytes content = apdu.ReadFile();
    // Any other length would put the counters in the wrong place.
    if (content.size() != kInitialContent.size()) {
        Log("%s: Invalid freshness data size: %ld\n", content.size());
        Raise(CKR_GENERAL_ERROR);
    }
    return content;
}

} // namespace

void CreateDefault(QuarnAPDU& apdu)
{
    apdu.SelectFileWithPath(WellKnownPaths::kCacheFile);
    apdu.WriteFile(kInitialContent);
}

uint32_t ReadNext(QuarnAPDU& apdu)
{
    const Bytes content = ReadCacheFile(apdu);
    return NextStamp(BytesToUint32(ByteView(content).subspan(kCountersOffset)));
}

// For example, 0x0001FFFF becomes 0x00020000, and 0xFFFF0001 becomes 0x00000002.
uint32_t NextStamp(uint32_t stamp)
{
    // Each counter wraps on its own.
    return ((stamp >> 16) + 1) << 16 | ((stamp + 1) & UINT16_MAX);
}

void Write(QuarnAPDU& apdu, uint32_t stamp)
{
    // The file is read first so that the minidriver's four bytes are written back unchanged.
    Bytes content = ReadCacheFile(apdu);
    CopyTo(MutableByteView(content).subspan(kCountersOffset), LittleEndian32(stamp));
    apdu.WriteFile(content);
}

} // namespace vk::Freshness
