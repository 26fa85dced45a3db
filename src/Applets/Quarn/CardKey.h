// A key on the card, as an operation holds it between calls.
#pragma once

#include "Applets/Quarn/TokenObjects/KeyObject.h"
#include "Tools/Error.h"

namespace vk {

class CardKey
{
public:
    // `recoverOp` selects the applet and gives the card its login again.
    CardKey(std::shared_ptr<QuarnAPDU> apdu, ObjectPtr key, std::function<void()> recoverOp)
        : m_pAPDU(std::move(apdu)), m_pKey(std::move(key)), m_RecoverOp(std::move(recoverOp))
    {
    }

    const AppletObject& GetKey() const { return *m_pKey; }

    // The size of the key file: for RSA, that of the modulus.
    size_t ReadSize() const
    {
        const AppletApdu::TransactionGuard transaction(*m_pAPDU);
        size_t size = 0;
        Select(&size);
        return size;
    }

    Bytes PerformSecurityOperation(uint8_t p1, uint8_t p2, const TlvObject& data) const
    {
        const Bytes command = SerializeTlvObject(data);
        const AppletApdu::TransactionGuard transaction(*m_pAPDU);
        Select(nullptr);
        return m_pAPDU->PerformSecurityOperation(p1, p2, command);
    }

private:
    void Select(size_t* pSize) const
    {
        m_RecoverOp();
        CheckedCast<TokenObject>(m_pKey)->SelectKey(*m_pAPDU, pSize);
    }

    std::shared_ptr<QuarnAPDU> m_pAPDU;
    ObjectPtr m_pKey;
    std::function<void()> m_RecoverOp;
};

} // namespace vk
