/*
 * Gathers each open digest as plain message bytes under its context number; Finish removes the
 * entry and hands the bytes back for the caller to pass to Hash.
 */
#include "sim/Ferrox/DigestContexts.h"

#include "sim/Ferrox/Codes.h"
#include "sim/Gost.h"

namespace sim::fx1 {
namespace {

constexpr size_t kLongestPiece = 200;

} // namespace

Bytes Hash(ByteView message)
{
    return Digest(gost::kDigest94, message);
}

uint8_t DigestContexts::Start()
{
    // Zero is skipped: 254 % 255 + 1 gives 255, then 255 % 255 + 1 gives 1.
    m_Last = static_cast<uint8_t>(m_Last % UINT8_MAX + 1);
    m_Messages[m_Last].clear();
    return m_Last;
}

void DigestContexts::Update(Cursor& data)
{
    const auto found = m_Messages.find(data.U8());
    Require(data.Left() <= kLongestPiece, sw::kWrongLength);
    Require(found != m_Messages.end(), rv::kOperationNotInitialized);
    Append(found->second, data.TakeRest());
}

Bytes DigestContexts::Finish(Cursor& data)
{
    const uint8_t context = data.U8();
    data.ExpectEnd();
    const auto entry = m_Messages.extract(context);
    Require(!entry.empty(), rv::kOperationNotInitialized);
    return std::move(entry.mapped());
}

} // namespace sim::fx1
