/*
 * Computes the 4-byte MAC as a signature operation: the constructor checks and keeps the key, its
 * parameter set and the starting value, and DoInit begins a new MAC from them, which the later
 * steps need.
 */
#include "Software/GostMAC.h"

#include "Software/GostFunctions.h"

namespace vk {

GostMAC::GostMAC(const CK_MECHANISM& mechanism, const AttributeList& key)
{
    Require(mechanism.mechanism == CKM_GOST28147_MAC, CKR_MECHANISM_INVALID);
    m_Key = key.GetAttribute(CKA_VALUE);
    Require(m_Key.size() == Gost28147::kKeySize, CKR_KEY_SIZE_RANGE);
    m_ParamSet = key.GetAttribute(CKA_GOST28147_PARAMS);
    m_IV = GetGost28147IV(mechanism);
}

void GostMAC::DoInit()
{
    m_Mac.emplace(GetGost28147ParamSet(CKM_GOST28147_MAC, m_ParamSet).sBox, m_Key, m_IV);
}

void GostMAC::DoUpdate(ByteView data)
{
    m_Mac->Update(data);
}

size_t GostMAC::DoSignFinal(MutableByteView out)
{
    return CopyTo(out, m_Mac->GetValue());
}

} // namespace vk
