/*
 * Builds encrypt and decrypt operations from a PKCS #11 mechanism and a key's attributes: DES and
 * AES run on OpenSSL, GOST 28147-89 on GostEncryptDecrypt. Create checks the key type, GetIV the
 * parameter, and GetCipher picks the table row by mechanism and key length. That row's index also
 * selects the slot in two process-wide caches, one of fetched ciphers and one of contexts begun
 * without a key. An operation borrows from both caches and copies the begun context at Init, so
 * ReleaseAlgorithms must come after the last operation is gone.
 */
#include "Software/SWCryptoFactory.h"

#include "Software/GostEncryptDecrypt.h"
#include "Software/OpenSSLCall.h"
#include "Tools/OpenSSLWrappers.h"

#include <algorithm>

namespace vk::SWCryptoFactory {
namespace {

constexpr CK_FLAGS kCipherFlags = CKF_ENCRYPT | CKF_DECRYPT;

// Key sizes are in bytes.
constexpr MechanismEntry kMechanisms[] = {
    {CKM_DES3_CBC, 24, 24, kCipherFlags},
    {CKM_DES3_ECB, 24, 24, kCipherFlags},
    {CKM_AES_CBC, 16, 32, kCipherFlags},
    {CKM_AES_ECB, 16, 32, kCipherFlags},
    {CKM_GOST28147, 0, 0, kCipherFlags | CKF_WRAP | CKF_UNWRAP},
    {CKM_GOST28147_ECB, 0, 0, kCipherFlags | CKF_WRAP | CKF_UNWRAP},
};

// The block sizes are also the IV lengths that GetIV accepts for CBC.
constexpr size_t kDesBlockSize = 8;
constexpr size_t kDesKeySize = 8;
constexpr size_t kAesBlockSize = 16;

struct CipherRow
{
    CK_MECHANISM_TYPE mechanism;
    // Length after TripleDesKey has expanded the key, which is why 24 is enough for the DES rows.
    size_t keySize;
    const char* name;
};

// clang-format off
constexpr CipherRow kCiphers[] = {
    {CKM_DES3_CBC, 24, "DES-EDE3-CBC"},
    {CKM_DES3_ECB, 24, "DES-EDE3-ECB"},
    {CKM_AES_CBC, 16, "AES-128-CBC"},
    {CKM_AES_CBC, 24, "AES-192-CBC"},
    {CKM_AES_CBC, 32, "AES-256-CBC"},
    {CKM_AES_ECB, 16, "AES-128-ECB"},
    {CKM_AES_ECB, 24, "AES-192-ECB"},
    {CKM_AES_ECB, 32, "AES-256-ECB"},
};
// clang-format on

FetchedAlgorithm<EVP_CIPHER, EVP_CIPHER_fetch, EVP_CIPHER_free> g_Algorithms[std::size(kCiphers)];

// Begun without a key.
using StartedCipher = StartedContext<EVP_CIPHER_CTX, EVP_CIPHER, EVP_CIPHER_CTX_new,
                                     +[](EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher) {
                                         // The direction given here is provisional: DoInit sets
                                         // the real one together with the key and IV.
                                         return EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, 1);
                                     }>;

// Parallel to kCiphers and g_Algorithms: one index means the same cipher in all three.
StartedCipher g_StartedContexts[std::size(kCiphers)];

// Borrowed pointers; the caches keep ownership.
struct Cipher
{
    const EVP_CIPHER* algorithm;
    const EVP_CIPHER_CTX* started; // or null
};

class OpenSSLEncrypDecrypt : public ICryptoOperation
{
public:
    OpenSSLEncrypDecrypt(Cipher cipher, Bytes key, Bytes iv, bool encrypt)
        : m_Cipher(cipher.algorithm), m_pStarted(cipher.started), m_Key(std::move(key)), m_IV(std::move(iv)),
          m_Encrypt(encrypt)
    {
    }

    bool IsMultiPartSupported() const override { return true; }
    size_t GetBlockSize() const override { return static_cast<size_t>(EVP_CIPHER_get_block_size(m_Cipher)); }
    // Reaches the OpenSSL context only in DoInit, so it has to be called before Init to affect a
    // message.
    void SetPadding(bool padding) override { m_Padding = padding; }

private:
    // OpenSSL counts in int.
    static constexpr size_t kLargestStep = 1 << 30;

    size_t GetUpdateBound(size_t inLength) const override
    {
        // When it removes padding, OpenSSL holds back the last whole block until Final, so the
        // count in m_Pending does not tell what an update writes.
        if (m_Padding && !m_Encrypt)
            return ICryptoOperation::GetUpdateBound(inLength);
        // Only completed blocks come out. With 16-byte blocks, 5 bytes pending and 30 coming in,
        // 35 / 16 * 16 gives 32.
        return (m_Pending + inLength) / GetBlockSize() * GetBlockSize();
    }

    // Starts a new message with the same key and IV. With a begun context, the copy brings the
    // cipher and the second call, given a null cipher, adds only key, IV and direction; without
    // one, a single call does it all.
    void DoInit() override
    {
        CallOpenSSL("%s: EVP_.....Init failed with %s\n", [&] {
            const bool begun =
                m_pStarted
                    ? EVP_CIPHER_CTX_copy(m_Context.Get(), m_pStarted) == 1 &&
                          EVP_CipherInit_ex(m_Context.Get(), nullptr, nullptr, m_Key.data(), m_IV.data(), m_Encrypt) ==
                              1
                    : EVP_CipherInit_ex(m_Context.Get(), m_Cipher, nullptr, m_Key.data(), m_IV.data(), m_Encrypt) == 1;
            // EVP pads by default, so padding must be turned off explicitly when it is not wanted.
            return begun && EVP_CIPHER_CTX_set_padding(m_Context.Get(), m_Padding) == 1;
        });
        m_Pending = 0;
    }

    size_t DoUpdate(ByteView in, MutableByteView out) override
    {
        // Must precede the change to m_Pending, from which the bound is computed.
        Assert(out.size() >= GetUpdateBound(in.size()), "out.size() >= GetUpdateBound(in.size())");
        // What is left after the whole blocks: 5 pending and 30 new bytes leave 35 % 16 = 3.
        m_Pending = (m_Pending + in.size()) % GetBlockSize();

        size_t total = 0;
        // Input above 1 GiB goes in slices, each output placed after the last: 2.5 GiB takes steps
        // of 1, 1 and 0.5 GiB.
        while (!in.empty()) {
            const size_t step = std::min(in.size(), kLargestStep);
            int written = 0;
            CallOpenSSL("%s: EVP_.....Update failed with %s\n", [&] {
                return EVP_CipherUpdate(m_Context.Get(), out.data() + total, &written, in.data(),
                                        static_cast<int>(step));
            });
            total += static_cast<size_t>(written);
            in = in.subspan(step);
        }
        return total;
    }

    // Without padding, a leftover partial block makes OpenSSL fail here, and the caller gets
    // CKR_FUNCTION_FAILED. With padding, encryption writes one last full block, even after input
    // that ended on a block boundary.
    size_t DoFinal(MutableByteView out) override
    {
        int written = 0;
        CallOpenSSL("%s: EVP_.....Final failed with %s\n",
                    [&] { return EVP_CipherFinal_ex(m_Context.Get(), out.data(), &written); });
        return static_cast<size_t>(written);
    }

    const EVP_CIPHER* const m_Cipher;
    const EVP_CIPHER_CTX* const m_pStarted;
    const OpenSSLWrapper<EVP_CIPHER_CTX> m_Context{EVP_CIPHER_CTX_new()};
    const Bytes m_Key;
    const Bytes m_IV;
    const bool m_Encrypt;
    bool m_Padding = false;
    size_t m_Pending = 0; // bytes of an unfinished block that the context holds
};

// A double-length key serves as K1 K2 K1.
Bytes TripleDesKey(CK_KEY_TYPE keyType, ByteView value)
{
    Require(keyType == CKK_DES3 || keyType == CKK_DES2, CKR_KEY_TYPE_INCONSISTENT);
    // 24 bytes for CKK_DES3, 16 for CKK_DES2; both leave here as 24.
    Require(value.size() == (keyType == CKK_DES3 ? 3 : 2) * kDesKeySize, CKR_KEY_SIZE_RANGE);
    return keyType == CKK_DES3 ? ToBytes(value) : Concat({value, value.first(kDesKeySize)});
}

// Zeros when the mechanism has no parameter.
Bytes GetIV(const CK_MECHANISM& mechanism, size_t blockSize)
{
    if (!mechanism.pParameter && mechanism.ulParameterLen == 0)
        return Bytes(blockSize);
    const bool chained = mechanism.mechanism == CKM_DES3_CBC || mechanism.mechanism == CKM_AES_CBC;
    // ECB takes no IV, so any parameter given with it is refused rather than ignored.
    Require(chained && mechanism.ulParameterLen == blockSize, CKR_MECHANISM_PARAM_INVALID);
    return ToBytes(ParameterBytes(mechanism));
}

Cipher GetCipher(const CK_MECHANISM& mechanism, size_t keySize)
{
    const CipherRow* row = std::ranges::find_if(kCiphers, [&](const CipherRow& candidate) {
        return candidate.mechanism == mechanism.mechanism && candidate.keySize == keySize;
    });
    // AES key lengths are checked here and not in Create: a 20-byte key matches no row.
    Require(row != std::end(kCiphers), CKR_KEY_SIZE_RANGE);

    // For example, CKM_AES_CBC with a 32-byte key is row 4.
    const size_t index = static_cast<size_t>(row - kCiphers);
    const EVP_CIPHER* cipher = g_Algorithms[index].Known();
    if (!cipher) {
        // Opened before the fetch so that the log line below can still read OpenSSL's reason.
        const OpenSSLErrorScope errors;
        cipher = g_Algorithms[index].Get(row->name);
        if (!cipher) {
            Log("%s: couldn't create cipher for keySize %lu and mech %lu with paramLen %lu : %s\n", keySize,
                mechanism.mechanism, mechanism.ulParameterLen, OpenSSLErrorText());
            Raise(CKR_FUNCTION_FAILED);
        }
    }
    // The started context may be null; the operation then begins from the cipher itself.
    return {cipher, g_StartedContexts[index].Get(cipher)};
}

std::unique_ptr<ICryptoOperation> CreateOpenSSLOperation(const CK_MECHANISM& mechanism, Bytes key, size_t blockSize,
                                                         bool encrypt)
{
    Bytes iv = GetIV(mechanism, blockSize);
    // key.size() is still valid beside std::move(key): the move is only a cast, and the bytes
    // leave when the constructor runs, after GetCipher has returned.
    return std::make_unique<OpenSSLEncrypDecrypt>(GetCipher(mechanism, key.size()), std::move(key), std::move(iv),
                                                  encrypt);
}

// Leaves padding at its default, which for DES and AES is off, so their input must be whole
// blocks.
Bytes ProcessAll(const CK_MECHANISM& mechanism, const AttributeList& key, bool encrypt, ByteView input)
{
    const auto operation = Create(mechanism, key, encrypt);
    operation->Init();
    return operation->Process(input);
}

} // namespace

void Register(const MechanismRegistrar& registrar)
{
    for (const MechanismEntry& entry : kMechanisms)
        registrar(entry);
}

[[noreturn]] void RefuseMechanism(CK_MECHANISM_TYPE type)
{
    Log("%s: Unsupported software encrypt/decrypt operation: 0x%X\n", type);
    Raise(CKR_MECHANISM_INVALID);
}

void RequireMechanism(CK_MECHANISM_TYPE type)
{
    if (std::ranges::find(kMechanisms, type, &MechanismEntry::type) == std::end(kMechanisms))
        RefuseMechanism(type);
}

// The cases match kMechanisms, which Register and RequireMechanism use. A new OpenSSL cipher needs
// an entry there, a case here and a row in kCiphers for each key size.
std::unique_ptr<ICryptoOperation> Create(const CK_MECHANISM& mechanism, const AttributeList& key, bool encrypt)
{
    const Bytes& value = key.GetAttribute(CKA_VALUE, false);
    Require(!value.empty(), CKR_KEY_TYPE_INCONSISTENT);
    const CK_KEY_TYPE keyType = key.GetAttributeLong(CKA_KEY_TYPE);

    switch (mechanism.mechanism) {
    case CKM_DES3_CBC:
    case CKM_DES3_ECB:
        return CreateOpenSSLOperation(mechanism, TripleDesKey(keyType, value), kDesBlockSize, encrypt);
    case CKM_AES_CBC:
    case CKM_AES_ECB:
        Require(keyType == CKK_AES, CKR_KEY_TYPE_INCONSISTENT);
        return CreateOpenSSLOperation(mechanism, value, kAesBlockSize, encrypt);
    case CKM_GOST28147:
    case CKM_GOST28147_ECB:
        Require(keyType == CKK_GOST28147, CKR_KEY_TYPE_INCONSISTENT);
        return std::make_unique<GostEncryptDecrypt>(mechanism, key, encrypt);
    default:
        RefuseMechanism(mechanism.mechanism);
    }
}

Bytes Encrypt(const CK_MECHANISM& mechanism, const AttributeList& key, ByteView input)
{
    return ProcessAll(mechanism, key, true, input);
}

Bytes Decrypt(const CK_MECHANISM& mechanism, const AttributeList& key, ByteView input)
{
    return ProcessAll(mechanism, key, false, input);
}

// Leaves the slots null, so a later GetCipher would fetch and begin the cipher anew.
void ReleaseAlgorithms() noexcept
{
    // Each context holds its cipher.
    for (StartedCipher& context : g_StartedContexts)
        context.Free();
    for (auto& algorithm : g_Algorithms)
        algorithm.Free();
}

} // namespace vk::SWCryptoFactory
