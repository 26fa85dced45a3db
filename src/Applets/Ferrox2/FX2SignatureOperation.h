// GOST R 34.10 signatures, HMACs and GOST 28147-89 MACs with the card's keys.
#pragma once

#include "Applets/DigestingSignature.h"
#include "Applets/Ferrox2/FX2DigestOperation.h"
#include "Applets/Ferrox2/FX2Object.h"

namespace vk::FX2 {

// `expectedClass` is what a GOST R 34.10 mechanism needs: the private key to sign, the public key to verify.
// Nothing where the card serves the mechanism with the key; otherwise the code with which it leaves them to software.
std::optional<Declined> CheckSignatureMechanism(const CK_MECHANISM& mechanism, const ObjectPtr& key,
                                                CK_OBJECT_CLASS expectedClass);

std::unique_ptr<ISignatureOperation>
CreateSignatureOperation(const std::shared_ptr<Apdu>& apdu, const CK_MECHANISM& mechanism, KeyReference key, Bytes pin);

class SignatureOperation : public DigestingSignature<DigestOperation>
{
public:
    // Without a digest operation, the caller's data is the hash. The signature PIN may be empty.
    SignatureOperation(std::shared_ptr<Apdu> apdu, KeyReference key, std::unique_ptr<DigestOperation> digest,
                       Bytes pin);

    size_t GetSignatureSize() const override { return GOST_SIGNATURE_SIZE; }

private:
    size_t DoSignFinal(MutableByteView out) override;
    void DoVerifyFinal(ByteView signature) override;

    template <class Function>
    auto Finish(Function&& function);

    const std::shared_ptr<Apdu> m_pAPDU;
    const KeyReference m_Key;
    const Bytes m_Pin;
};

} // namespace vk::FX2
