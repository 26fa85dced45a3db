// CKM_GOST28147 and CKM_GOST28147_ECB on the host. The key's parameter set chooses the S-box and the stream mode.
#pragma once

#include "AttributeList.h"
#include "Operations/ICryptoOperation.h"
#include "Software/Gost28147.h"

#include <optional>

namespace vk {

class GostEncryptDecrypt : public ICryptoOperation
{
public:
    GostEncryptDecrypt(const CK_MECHANISM& mechanism, const AttributeList& key, bool encrypt);

    bool IsMultiPartSupported() const override { return true; }
    size_t GetBlockSize() const override { return Gost28147::kBlockSize; }

protected:
    size_t GetUpdateBound(size_t inLength) const override { return inLength; }

    void DoInit() override;
    size_t DoUpdate(ByteView in, MutableByteView out) override;
    size_t DoFinal(MutableByteView /*out*/) override { return 0; }

private:
    const CK_MECHANISM_TYPE m_Mechanism;
    const bool m_Encrypt;
    Bytes m_Key;
    Bytes m_ParamSet;
    Bytes m_IV;
    std::optional<Gost28147Cipher> m_Cipher;
};

} // namespace vk
