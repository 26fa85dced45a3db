// What all software MACs share: a MAC is checked by making it again.
#pragma once

#include "Operations/ISignatureOperation.h"
#include "Tools/Error.h"

namespace vk {

class MacOperation : public ISignatureOperation
{
public:
    bool IsMultiPartSupported() const override { return true; }

protected:
    void DoVerifyFinal(ByteView signature) override
    {
        Require(signature.size() == GetSignatureSize(), CKR_SIGNATURE_LEN_RANGE);
        Require(EqualInConstantTime(SignFinal(), signature), CKR_SIGNATURE_INVALID);
    }
};

} // namespace vk
