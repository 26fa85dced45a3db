#include "Applets/Ferrox/FX1Digest.h"

#include "Software/SWDigestFactory.h"
#include "Tools/ByteReader.h"

#include <algorithm>

namespace vk::FX1 {
namespace {

constexpr HardwareDigest::Commands kOnCard{"80 14 31 00"_hex, "80 14 32 00"_hex, "80 14 33 00 01"_hex};
constexpr HardwareDigest::Commands kOnReader{"F0 01 01 01 00"_hex, "F0 01 01 02"_hex, "F0 01 01 03 01"_hex};

constexpr size_t kMaxPieceSize = 200;
constexpr int kMaxInitAttempts = 8;

} // namespace

void HardwareDigest::DoInit()
{
    // The device may hand out context 0, which cannot be used.
    for (int attempt = 0; attempt < kMaxInitAttempts; ++attempt) {
        const Bytes answer = m_Sender(m_Commands.init);
        m_Context = ByteReader(answer, CKR_DEVICE_ERROR).ReadByte();
        if (m_Context != 0)
            return;
    }
    Raise(CKR_DEVICE_ERROR);
}

void HardwareDigest::DoUpdate(ByteView data)
{
    while (!data.empty()) {
        const ByteView piece = data.first(std::min(data.size(), kMaxPieceSize));
        const uint8_t lengthAndContext[] = {static_cast<uint8_t>(piece.size() + 1), m_Context};
        m_Sender(Concat({m_Commands.update, lengthAndContext, piece}));
        data = data.subspan(piece.size());
    }
}

size_t HardwareDigest::DoFinal(MutableByteView out)
{
    const uint8_t context[] = {m_Context};
    return OutputResult(m_Sender(Concat({m_Commands.final, context})), out);
}

TokenDigest::TokenDigest(Sender sender) : HardwareDigest(kOnCard, std::move(sender)) {}

size_t TokenDigest::OutputResult(ByteView answer, MutableByteView out) const
{
    Require(answer.size() == GOST_DIGEST_SIZE, CKR_DEVICE_ERROR);
    Require(out.size() >= answer.size(), CKR_DATA_LEN_RANGE);
    return CopyTo(out, answer);
}

PalmexDigest::PalmexDigest(Sender sender) : HardwareDigest(kOnReader, std::move(sender)) {}

DigestOperation::DigestOperation(const CK_MECHANISM& mechanism, std::unique_ptr<ISHDigest> hashDigest)
    : m_pHashDigest(std::move(hashDigest)), m_pShadowDigest(SWDigestFactory::Create(mechanism))
{
}

void DigestOperation::DoInit()
{
    m_pShadowDigest->Init();
    m_pHashDigest->Init();
}

void DigestOperation::DoUpdate(ByteView data)
{
    m_pShadowDigest->Update(data);
    m_pHashDigest->Update(data);
}

size_t DigestOperation::DoFinal(MutableByteView out)
{
    const size_t length = m_pShadowDigest->Final(out);
    m_pHashDigest->Final(out);
    return length;
}

} // namespace vk::FX1
