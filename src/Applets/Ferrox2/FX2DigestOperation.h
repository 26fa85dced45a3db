// A GOST hash that the card computes.
#pragma once

#include "Applets/Ferrox2/FX2Apdu.h"
#include "Applets/Offer.h"
#include "Operations/IDigestOperation.h"

namespace vk::FX2 {

constexpr size_t DigestSizeOf(Apdu::DigestAlgorithm algorithm)
{
    return algorithm == Apdu::Gost94_512 ? 64 : 32;
}

class DigestOperation : public IDigestOperation
{
public:
    DigestOperation(std::shared_ptr<Apdu> apdu, CK_MECHANISM_TYPE mechanism);

    // Nothing for a hash of the card's; otherwise the code with which the card leaves it to software.
    static std::optional<Declined> CheckMechanism(CK_MECHANISM_TYPE mechanism);

    bool IsMultiPartSupported() const override { return true; }
    size_t GetDigestSize() const override { return DigestSizeOf(m_Algorithm); }

    // For a signature that takes the hash over on the card.
    Apdu::Ticket GetTicket() const { return m_Ticket; }

private:
    void DoInit() override;
    void DoUpdate(ByteView data) override;
    size_t DoFinal(MutableByteView out) override;

    const std::shared_ptr<Apdu> m_pAPDU;
    const Apdu::DigestAlgorithm m_Algorithm;
    Apdu::Ticket m_Ticket = 0;
};

} // namespace vk::FX2
