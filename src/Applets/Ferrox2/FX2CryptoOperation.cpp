/*
 * Runs a cipher on the card, each step in its own transaction. DoInit keeps the ticket that
 * DoUpdate and DoFinal must present to continue.
 */
#include "Applets/Ferrox2/FX2CryptoOperation.h"

namespace vk::FX2 {
namespace {

// By now the card has processed the data, so output that does not fit is an error, not a size
// query to be repeated.
size_t Deliver(ByteView processed, MutableByteView out)
{
    Require(processed.size() <= out.size(), CKR_GENERAL_ERROR);
    return CopyTo(out, processed);
}

} // namespace

CryptoOperation::CryptoOperation(std::shared_ptr<Apdu> apdu, Apdu::CipherOperation direction, Bytes iv)
    : m_pAPDU(std::move(apdu)), m_Direction(direction), m_Iv(std::move(iv))
{
}

void CryptoOperation::DoInit()
{
    m_Ticket = m_pAPDU->Step([&] { return m_pAPDU->CipherInit(m_Direction, m_Iv); });
}

size_t CryptoOperation::DoUpdate(ByteView in, MutableByteView out)
{
    return Deliver(m_pAPDU->Continue(m_Ticket, [&] { return m_pAPDU->CipherUpdate(in); }), out);
}

size_t CryptoOperation::DoFinal(MutableByteView out)
{
    return Deliver(m_pAPDU->Continue(m_Ticket, [&] { return m_pAPDU->CipherFinal(); }), out);
}

} // namespace vk::FX2
