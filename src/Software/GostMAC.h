// CKM_GOST28147_MAC on the host. The mechanism's parameter, if any, is the starting value.
#pragma once

#include "AttributeList.h"
#include "Software/Gost28147.h"
#include "Software/MacOperation.h"

#include <optional>

namespace vk {

class GostMAC : public MacOperation
{
public:
    GostMAC(const CK_MECHANISM& mechanism, const AttributeList& key);

    size_t GetSignatureSize() const override { return Gost28147Mac::kSize; }

protected:
    void DoInit() override;
    void DoUpdate(ByteView data) override;
    size_t DoSignFinal(MutableByteView out) override;

private:
    Bytes m_Key;
    Bytes m_ParamSet;
    Bytes m_IV;
    std::optional<Gost28147Mac> m_Mac;
};

} // namespace vk
