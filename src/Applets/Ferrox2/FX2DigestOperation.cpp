/*
 * Computes a GOST hash on the card, one transaction per step. The mechanism becomes the card's
 * algorithm at construction; DoInit then stores the ticket under which DoUpdate and DoFinal
 * continue, until another operation starts on the card.
 */
#include "Applets/Ferrox2/FX2DigestOperation.h"

namespace vk::FX2 {
namespace {

std::optional<Apdu::DigestAlgorithm> FindAlgorithm(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
    case CKM_GOSTR3411:
        return Apdu::Gost94;
    case CKM_GOSTR3411_12_256:
        return Apdu::Gost94_256;
    case CKM_GOSTR3411_12_512:
        return Apdu::Gost94_512;
    default:
        return std::nullopt;
    }
}

Apdu::DigestAlgorithm AlgorithmOf(CK_MECHANISM_TYPE mechanism)
{
    if (const auto algorithm = FindAlgorithm(mechanism))
        return *algorithm;
    Log("%s: Undefined mechanism: 0x%X\n", mechanism);
    Raise(CKR_MECHANISM_INVALID);
}

} // namespace

// Declines where the constructor would raise, so asking first lets a caller turn to software
// without an exception.
std::optional<Declined> DigestOperation::CheckMechanism(CK_MECHANISM_TYPE mechanism)
{
    if (FindAlgorithm(mechanism))
        return std::nullopt;
    Log("%s: Undefined mechanism: 0x%X\n", mechanism);
    return Decline(CKR_MECHANISM_INVALID);
}

DigestOperation::DigestOperation(std::shared_ptr<Apdu> apdu, CK_MECHANISM_TYPE mechanism)
    : m_pAPDU(std::move(apdu)), m_Algorithm(AlgorithmOf(mechanism))
{
}

void DigestOperation::DoInit()
{
    m_Ticket = m_pAPDU->Step([&] { return m_pAPDU->DigestInit(m_Algorithm); });
}

void DigestOperation::DoUpdate(ByteView data)
{
    m_pAPDU->Continue(m_Ticket, [&] { m_pAPDU->DigestUpdate(data); });
}

size_t DigestOperation::DoFinal(MutableByteView out)
{
    const Bytes digest = m_pAPDU->Continue(m_Ticket, [&] { return m_pAPDU->DigestFinal(); });
    // The card's answer must have the length promised to the caller: 64 bytes for
    // CKM_GOSTR3411_12_512, 32 for the other two.
    Require(digest.size() == GetDigestSize(), CKR_GENERAL_ERROR);
    Assert(digest.size() <= out.size(), "digestSize <= *pDigestSize");
    return CopyTo(out, digest);
}

} // namespace vk::FX2
