/*
 * Computes message authentication codes with a secret key whose value is readable on the host. One
 * table ties each mechanism to its key type, its kind of MAC and the cipher or digest beneath;
 * Register announces the rows and Create picks one and builds the operation for it. The CBC and
 * HMAC classes fill in the steps of MacOperation: DoInit starts from the kept key, DoUpdate takes
 * data in pieces, and DoSignFinal writes the code, after which DoInit is needed again.
 */
#include "Software/SWSignatureFactory.h"

#include "Software/GostMAC.h"
#include "Software/OpenSSLCall.h"
#include "Software/SWCryptoFactory.h"
#include "Software/SWDigestFactory.h"
#include "Tools/OpenSSLWrappers.h"

#include <algorithm>
#include <array>

namespace vk::SWSignatureFactory {
namespace {

// Selects the class that Create builds.
enum class MacKind
{
    Cbc,
    CbcGeneral, // the parameter gives the length
    Hmac,
    Gost,
};

// One supported mechanism. The GOST row leaves `inner` at zero, which is not read, because GostMAC
// is given the caller's mechanism itself.
struct MacRow
{
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize; // bytes
    CK_ULONG maxKeySize;
    CK_KEY_TYPE keyType;
    MacKind kind;
    CK_MECHANISM_TYPE inner; // the cipher or the digest
};

// FindRow takes the first match, so a type should have one row only.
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

// In bytes: a whole block of DES3 but half a block of AES.
constexpr size_t kFixedCbcMacSize = 8;

// Unlike the standard's CBC-MAC, ours pads as PKCS#7 does and takes the last bytes of the last block. Peers and
// stored MACs rely on both.
class CBCMac : public MacOperation
{
public:
    // A size of 0 means half a block: 4 bytes for DES3, 8 for AES. The other two members are
    // computed from m_Cipher, so it must stay declared before them. The scratch buffer for AES is
    // 4096 + 16 = 4112 bytes.
    CBCMac(CK_MECHANISM_TYPE cipher, const AttributeList& key, size_t size)
        : m_Cipher(SWCryptoFactory::Create({cipher, nullptr, 0}, key, true)),
          m_Size(size == 0 ? m_Cipher->GetBlockSize() / 2 : size), m_Discarded(kStep + m_Cipher->GetBlockSize())
    {
        // The code is cut from a single block, so AES can give 16 bytes at most and 17 is refused.
        if (m_Size > m_Cipher->GetBlockSize()) {
            Log("%s: CBC signature size greater then algorithm block size\n");
            Raise(CKR_MECHANISM_PARAM_INVALID);
        }
        // Padding also makes an empty message, or one of whole blocks, end in a padding block: 16
        // bytes under AES are enciphered as 32.
        m_Cipher->SetPadding(true);
    }

    size_t GetSignatureSize() const override { return m_Size; }

private:
    static constexpr size_t kStep = 4096;

    void DoInit() override { m_Cipher->Init(); }

    // Feeds the cipher in steps so that the buffer stays small whatever the message length: 10000
    // bytes go as 4096, 4096 and 1808. Each step overwrites the ciphertext of the one before, as
    // only the chaining state inside the cipher matters.
    void DoUpdate(ByteView data) override
    {
        while (!data.empty()) {
            const size_t step = std::min(data.size(), kStep);
            // Set afresh on each pass, because Update takes it by reference and may change it.
            auto room = static_cast<CK_ULONG>(m_Discarded.size());
            m_Cipher->Update(data.first(step), m_Discarded.data(), room);
            data = data.subspan(step);
        }
    }

    // With padding, the last block always comes from the cipher's final step.
    size_t DoSignFinal(MutableByteView out) override
    {
        const Bytes lastBlock = m_Cipher->Final();
        // Taking the last m_Size bytes of a shorter block would read outside it.
        if (lastBlock.size() < m_Size) {
            Log("%s: Empty buffer in CBC sign final\n");
            Raise(CKR_GENERAL_ERROR);
        }
        // An 8-byte AES code is bytes 8 to 15 of the block.
        return CopyTo(out, ByteView(lastBlock).last(m_Size));
    }

    const std::unique_ptr<ICryptoOperation> m_Cipher;
    const size_t m_Size;
    Bytes m_Discarded; // room for the ciphertext before the last block
};

// HMAC as RFC 2104 gives it, on digests begun from a copy: HMAC_Init_ex would begin two of them with a lookup of an
// engine under a lock that every thread of the process shares.
class OpenSSLHmac : public MacOperation
{
public:
    OpenSSLHmac(CK_MECHANISM_TYPE digest, Bytes key)
        : m_DigestType(digest), m_Digest(SWDigestFactory::GetAlgorithm(digest)), m_Key(std::move(key))
    {
        if (!m_Digest) {
            Log("%s: desc is NULL in  OpenSSLHmac\n");
            Raise(CKR_FUNCTION_FAILED);
        }
    }

    // The code is the whole digest, without truncation: 32 bytes for SHA-256.
    size_t GetSignatureSize() const override { return static_cast<size_t>(EVP_MD_get_size(m_Digest)); }

private:
    static constexpr uint8_t kInnerPad = 0x36;
    static constexpr uint8_t kOuterPad = 0x5C;

    void DoInit() override
    {
        CallOpenSSL("%s: HMAC_Init_ex failed with %s\n", [&] {
            const auto blockSize = static_cast<size_t>(EVP_MD_get_block_size(m_Digest));
            // Starts as zeros, which fill up a short key. With the 64-byte block of SHA-256, a
            // 20-byte key is followed by 44 zeros, and a 100-byte key becomes its 32-byte digest
            // and 32 zeros.
            Bytes block(blockSize);
            // A key longer than a block is hashed first.
            if (m_Key.size() > blockSize) {
                unsigned size = 0;
                if (SWDigestFactory::BeginDigest(m_Inner.Get(), m_DigestType) != 1 ||
                    EVP_DigestUpdate(m_Inner.Get(), m_Key.data(), m_Key.size()) != 1 ||
                    EVP_DigestFinal_ex(m_Inner.Get(), block.data(), &size) != 1)
                    return false;
            } else {
                CopyTo(block, m_Key);
            }
            // m_Inner may just have hashed a long key and is begun anew here. m_Outer takes its
            // key block now and then waits for DoSignFinal.
            return Begin(m_Inner.Get(), block, kInnerPad) && Begin(m_Outer.Get(), block, kOuterPad);
        });
    }

    // Begins the digest with the key block, each byte XORed with the pad. Changes the block and restores it.
    bool Begin(EVP_MD_CTX* context, Bytes& block, uint8_t pad) const
    {
        const auto xorPad = [&] { std::ranges::for_each(block, [&](uint8_t& byte) { byte ^= pad; }); };
        xorPad();
        const bool begun = SWDigestFactory::BeginDigest(context, m_DigestType) == 1 &&
                           EVP_DigestUpdate(context, block.data(), block.size()) == 1;
        // Runs after a failure too. Without it the outer pass would start from a block still XORed
        // with 0x36, and its bytes would be the key XOR 0x6A.
        xorPad();
        return begun;
    }

    // Message data enters the inner digest only.
    void DoUpdate(ByteView data) override
    {
        CallOpenSSL("%s: HMAC_Update failed with : %s\n",
                    [&] { return EVP_DigestUpdate(m_Inner.Get(), data.data(), data.size()); });
    }

    size_t DoSignFinal(MutableByteView out) override
    {
        // EVP_DigestFinal_ex writes a full digest without knowing the room, so the room is checked
        // first.
        Assert(out.size() >= GetSignatureSize(), "out.size() >= GetSignatureSize()");
        unsigned size = 0;
        CallOpenSSL("%s: HMAC_Final failed with : %s\n", [&] {
            std::array<uint8_t, EVP_MAX_MD_SIZE> inner;
            // The inner digest is wiped on each way out of the lambda, failures included.
            const ScopeExit wipe([&] { WipeMemory(inner.data(), inner.size()); });
            unsigned innerSize = 0;
            return EVP_DigestFinal_ex(m_Inner.Get(), inner.data(), &innerSize) == 1 &&
                   EVP_DigestUpdate(m_Outer.Get(), inner.data(), innerSize) == 1 &&
                   EVP_DigestFinal_ex(m_Outer.Get(), out.data(), &size) == 1;
        });
        if (size != GetSignatureSize()) {
            Log("%s: HMAC_Final size %d not equal to signature size %d\n", size, GetSignatureSize());
            Raise(CKR_FUNCTION_FAILED);
        }
        return size;
    }

    const CK_MECHANISM_TYPE m_DigestType;
    // Borrowed from SWDigestFactory, so this object must be gone before ReleaseAlgorithms runs.
    const EVP_MD* const m_Digest;
    const OpenSSLWrapper<EVP_MD_CTX> m_Inner{EVP_MD_CTX_new()};
    const OpenSSLWrapper<EVP_MD_CTX> m_Outer{EVP_MD_CTX_new()};
    // Kept so that DoInit can begin another message.
    const Bytes m_Key;
};

// The reference points into the constant table and stays valid for as long as the module is
// loaded.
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
    // Called for its exception alone; the row is dropped.
    FindRow(type);
}

// The key's class and value are checked before the mechanism, so a public key with an unknown
// mechanism fails with CKR_KEY_TYPE_INCONSISTENT, not CKR_MECHANISM_INVALID.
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
        // A length of 0 in the parameter passes through and selects half a block.
        return std::make_unique<CBCMac>(row.inner, key, GetParameter<CK_MAC_GENERAL_PARAMS>(mechanism));
    case MacKind::Hmac:
        return std::make_unique<OpenSSLHmac>(row.inner, value);
    case MacKind::Gost:
        break;
    }
    return std::make_unique<GostMAC>(mechanism, key);
}

} // namespace vk::SWSignatureFactory
