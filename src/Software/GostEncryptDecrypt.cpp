/*
 * Adapts the cipher to the operation interface: the constructor checks the mechanism and keeps the
 * key's settings, DoInit builds a fresh cipher from them, and DoUpdate, which needs that cipher,
 * streams data through it.
 */
#include "Software/GostEncryptDecrypt.h"

#include "Software/GostFunctions.h"
#include "Tools/Error.h"

namespace vk {

GostEncryptDecrypt::GostEncryptDecrypt(const CK_MECHANISM& mechanism, const AttributeList& key, bool encrypt)
    : m_Mechanism(mechanism.mechanism), m_Encrypt(encrypt)
{
    Require(m_Mechanism == CKM_GOST28147 || m_Mechanism == CKM_GOST28147_ECB, CKR_MECHANISM_INVALID);
    m_Key = key.GetAttribute(CKA_VALUE);
    Require(m_Key.size() == Gost28147::kKeySize, CKR_KEY_SIZE_RANGE);
    m_ParamSet = key.GetAttribute(CKA_GOST28147_PARAMS);

    if (m_Mechanism == CKM_GOST28147)
        m_IV = GetGost28147IV(mechanism);
    else
        Require(!mechanism.pParameter && mechanism.ulParameterLen == 0, CKR_MECHANISM_PARAM_INVALID);
}

void GostEncryptDecrypt::DoInit()
{
    const Gost28147ParamSet paramSet = GetGost28147ParamSet(m_Mechanism, m_ParamSet);
    // Replaces the cipher of an earlier message, if any. The S-box is a reference to a constant
    // table, so it outlives the local paramSet.
    m_Cipher.emplace(paramSet.sBox, m_Key, paramSet.mode, paramSet.keyMeshing, m_Encrypt, m_IV);
}

size_t GostEncryptDecrypt::DoUpdate(ByteView in, MutableByteView out)
{
    m_Cipher->Process(in, out);
    return in.size();
}

} // namespace vk
