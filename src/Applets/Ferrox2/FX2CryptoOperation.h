// GOST 28147-89 encryption or decryption by the card, with its loaded session key.
#pragma once

#include "Applets/Ferrox2/FX2Apdu.h"
#include "Operations/ICryptoOperation.h"

namespace vk::FX2 {

// Direction and IV are fixed at construction, because CipherInit needs them on each DoInit. The
// class holds no partial block itself: input goes straight to the card, and whatever the card
// returns goes to the caller.
class CryptoOperation : public ICryptoOperation
{
public:
    CryptoOperation(std::shared_ptr<Apdu> apdu, Apdu::CipherOperation direction, Bytes iv);

    bool IsMultiPartSupported() const override { return true; }
    size_t GetBlockSize() const override { return GOST_IV_SIZE; }

private:
    void DoInit() override;
    size_t DoUpdate(ByteView in, MutableByteView out) override;
    size_t DoFinal(MutableByteView out) override;

    const std::shared_ptr<Apdu> m_pAPDU;
    const Apdu::CipherOperation m_Direction;
    const Bytes m_Iv;
    Apdu::Ticket m_Ticket = 0;
};

} // namespace vk::FX2
