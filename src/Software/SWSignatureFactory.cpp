#include "Software/SWSignatureFactory.h"

#include "Software/GostMAC.h"
#include "Software/OpenSSLCall.h"
#include "Software/SWCryptoFactory.h"
#include "Software/SWDigestFactory.h"
#include "Tools/OpenSSLWrappers.h"

#include <algorithm>

namespace vk::SWSignatureFactory {
namespace {

enum class MacKind
{
    Cbc,
    CbcGeneral, // the parameter gives the length
    Hmac,
    Gost,
};

struct MacRow
{
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize; // bytes
    CK_ULONG maxKeySize;
    CK_KEY_TYPE keyType;
    MacKind kind;
    CK_MECHANISM_TYPE inner; // the cipher or the digest
};

constexpr MacRow kMacs[] = {
    {CKM_DES3_MAC, 24, 24, CKK_DES3, MacKind::Cbc, CKM_DES3_CBC},
    {CKM_DES3_MAC_GENERAL, 24, 24, CKK_DES3, MacKind::CbcGeneral, CKM_DES3_CBC},
    {CKM_AES_MAC, 16, 32, CKK_AES, MacKind::Cbc, CKM_AES_CBC},
    {CKM_AES_MAC_GENERAL, 16, 32, CKK_AES, MacKind::CbcGeneral, CKM_AES_CBC},
    {CKM_MD5_HMAC, 0, 0, CKK_GENERIC_SECRET, MacKind::Hmac, CKM_MD5},
    {CKM_SHA_1_HMAC, 0, 0, CKK_GENERIC_SECRET, MacKind::Hmac, CKM_SHA_1},
    {CKM_SHA256_HMAC, 0, 0, CKK_GENERIC_SECRET, MacKind::Hmac, CKM_SHA256},
    {CKM_SHA384_HMAC, 0, 0, CKK_GENERIC_SECRET, MacKind::Hmac, CKM_SHA384},
    {CKM_SHA512_HMAC, 0, 0, CKK_GENERIC_SECRET, MacKind::Hmac, CKM_SHA512},
    {CKM_GOST28147_MAC, 0, 0, CKK_GOST28147, MacKind::Gost},
};

constexpr size_t kFixedCbcMacSize = 8;

// Unlike the standard's CBC-MAC, ours pads as PKCS#7 does and takes the last bytes of the last block. Peers and
// stored MACs rely on both.
class CBCMac : public MacOperation
{
public:
    CBCMac(CK_MECHANISM_TYPE cipher, const AttributeList& key, size_t size)
        : m_Cipher(SWCryptoFactory::Create({cipher, nullptr, 0}, key, true)),
          m_Size(size == 0 ? m_Cipher->GetBlockSize() / 2 : size), m_Discarded(kStep + m_Cipher->GetBlockSize())
    {
        if (m_Size > m_Cipher->GetBlockSize()) {
            Log("%s: CBC signature size greater then algorithm block size\n");
            Raise(CKR_MECHANISM_PARAM_INVALID);
        }
        m_Cipher->SetPadding(true);
    }

    size_t GetSignatureSize() const override { return m_Size; }

private:
    static constexpr size_t kStep = 4096;

    void DoInit() override { m_Cipher->Init(); }

    void DoUpdate(ByteView data) override
    {
        while (!data.empty()) {
            const size_t step = std::min(data.size(), kStep);
            auto room = static_cast<CK_ULONG>(m_Discarded.size());
            m_Cipher->Update(data.first(step), m_Discarded.data(), room);
            data = data.subspan(step);
        }
    }

    // With padding, the last block always comes from the cipher's final step.
    size_t DoSignFinal(MutableByteView out) override
    {
        const Bytes lastBlock = m_Cipher->Final();
        if (lastBlock.size() < m_Size) {
            Log("%s: Empty buffer in CBC sign final\n");
            Raise(CKR_GENERAL_ERROR);
        }
        return CopyTo(out, ByteView(lastBlock).last(m_Size));
    }

    const std::unique_ptr<ICryptoOperation> m_Cipher;
    const size_t m_Size;
    Bytes m_Discarded; // room for the ciphertext before the last block
};

class OpenSSLHmac : public MacOperation
{
public:
    OpenSSLHmac(const EVP_MD* digest, Bytes key) : m_Digest(digest), m_Key(std::move(key))
    {
        if (!digest) {
            Log("%s: desc is NULL in  OpenSSLHmac\n");
            Raise(CKR_FUNCTION_FAILED);
        }
    }

    size_t GetSignatureSize() const override { return static_cast<size_t>(EVP_MD_get_size(m_Digest)); }

private:
    void DoInit() override
    {
        CallOpenSSL("%s: HMAC_Init_ex failed with %s\n", [&] {
            return HMAC_Init_ex(m_Context.Get(), m_Key.data(), static_cast<int>(m_Key.size()), m_Digest, nullptr);
        });
    }

    void DoUpdate(ByteView data) override
    {
        CallOpenSSL("%s: HMAC_Update failed with : %s\n",
                    [&] { return HMAC_Update(m_Context.Get(), data.data(), data.size()); });
    }

    size_t DoSignFinal(MutableByteView out) override
    {
        Assert(out.size() >= GetSignatureSize(), "out.size() >= GetSignatureSize()");
        unsigned size = 0;
        CallOpenSSL("%s: HMAC_Final failed with : %s\n",
                    [&] { return HMAC_Final(m_Context.Get(), out.data(), &size); });
        if (size != GetSignatureSize()) {
            Log("%s: HMAC_Final size %d not equal to signature size %d\n", size, GetSignatureSize());
            Raise(CKR_FUNCTION_FAILED);
        }
        return size;
    }

    const EVP_MD* const m_Digest;
    const OpenSSLWrapper<HMAC_CTX> m_Context{HMAC_CTX_new()};
    const Bytes m_Key;
};

const MacRow& FindRow(CK_MECHANISM_TYPE type)
{
    const MacRow* row = std::ranges::find(kMacs, type, &MacRow::type);
    if (row == std::end(kMacs)) {
        Log("%s: Unsupported software signature algoritm: 0x%X\n", type);
        Raise(CKR_MECHANISM_INVALID);
    }
    return *row;
}

} // namespace

void Register(const MechanismRegistrar& registrar)
{
    for (const MacRow& row : kMacs)
        registrar({row.type, row.minKeySize, row.maxKeySize, CKF_SIGN | CKF_VERIFY});
}

void RequireMechanism(CK_MECHANISM_TYPE type)
{
    FindRow(type);
}

std::unique_ptr<ISignatureOperation> Create(const CK_MECHANISM& mechanism, const AttributeList& key)
{
    Require(key.GetAttributeLong(CKA_CLASS) == CKO_SECRET_KEY, CKR_KEY_TYPE_INCONSISTENT);
    // A key without a value that we can read, such as one kept on a card, does not fit.
    const Bytes& value = key.GetAttribute(CKA_VALUE, false);
    Require(!value.empty(), CKR_KEY_TYPE_INCONSISTENT);

    const MacRow& row = FindRow(mechanism.mechanism);
    Require(key.GetAttributeLong(CKA_KEY_TYPE) == row.keyType, CKR_KEY_TYPE_INCONSISTENT);

    switch (row.kind) {
    case MacKind::Cbc:
        return std::make_unique<CBCMac>(row.inner, key, kFixedCbcMacSize);
    case MacKind::CbcGeneral:
        return std::make_unique<CBCMac>(row.inner, key, GetParameter<CK_MAC_GENERAL_PARAMS>(mechanism));
    case MacKind::Hmac:
        return std::make_unique<OpenSSLHmac>(SWDigestFactory::GetAlgorithm(row.inner), value);
    case MacKind::Gost:
        break;
    }
    return std::make_unique<GostMAC>(mechanism, key);
}

} // namespace vk::SWSignatureFactory
