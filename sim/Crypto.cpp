#include "sim/Crypto.h"

#include "sim/Platform/Platform.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace sim {
namespace {

int Length(ByteView bytes)
{
    return static_cast<int>(bytes.size());
}

Bytes RunCipher(const char* name, ByteView key, ByteView iv, ByteView data, bool encrypt)
{
    const EVP_CIPHER* cipher = CipherByName(name);
    Require(Length(key) == EVP_CIPHER_get_key_length(cipher) && Length(iv) == EVP_CIPHER_get_iv_length(cipher) &&
                Length(data) % EVP_CIPHER_get_block_size(cipher) == 0,
            sw::kWrongLength);
    const CipherContext context(Check(EVP_CIPHER_CTX_new()));
    Check(EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0));
    Check(EVP_CIPHER_CTX_set_padding(context.get(), 0));
    Bytes result(data.size() + EVP_MAX_BLOCK_LENGTH);
    int size = 0;
    Check(EVP_CipherUpdate(context.get(), result.data(), &size, data.data(), Length(data)));
    result.resize(static_cast<size_t>(size));
    return result;
}

} // namespace

void Check(int result)
{
    if (result > 0)
        return;
    // The error queue belongs to the thread, which the simulation shares with the code under test.
    ERR_clear_error();
    Refuse(sw::kInternalError);
}

ENGINE* GostEngine()
{
    static ENGINE* const engine = [] {
        ENGINE* found = platform::FindGostEngine();
        if (!found || !ENGINE_init(found))
            throw std::runtime_error("OpenSSL's GOST engine is missing");
        ENGINE_register_pkey_asn1_meths(found);
        return found;
    }();
    return engine;
}

const EVP_MD* DigestByName(const char* name)
{
    GostEngine();
    return Check(EVP_get_digestbyname(name));
}

const EVP_CIPHER* CipherByName(const char* name)
{
    GostEngine();
    return Check(EVP_get_cipherbyname(name));
}

Bytes Random(size_t count)
{
    Bytes bytes(count);
    if (count != 0)
        Check(RAND_bytes(bytes.data(), Length(bytes)));
    return bytes;
}

Bytes Digest(const char* name, ByteView data)
{
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    Check(EVP_Digest(data.data(), data.size(), digest.data(), &size, DigestByName(name), nullptr));
    digest.resize(size);
    return digest;
}

Bytes Hmac(const char* digestName, ByteView key, ByteView data)
{
    // The one-call HMAC() fetches its digest from a provider and so misses the engine's.
    const Owned<HMAC_CTX, HMAC_CTX_free> context(Check(HMAC_CTX_new()));
    const uint8_t noKey = 0;
    Check(
        HMAC_Init_ex(context.get(), key.empty() ? &noKey : key.data(), Length(key), DigestByName(digestName), nullptr));
    Check(HMAC_Update(context.get(), data.data(), data.size()));
    Bytes mac(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    Check(HMAC_Final(context.get(), mac.data(), &size));
    mac.resize(size);
    return mac;
}

Bytes Encrypt(const char* cipherName, ByteView key, ByteView iv, ByteView data)
{
    return RunCipher(cipherName, key, iv, data, true);
}

Bytes Decrypt(const char* cipherName, ByteView key, ByteView iv, ByteView data)
{
    return RunCipher(cipherName, key, iv, data, false);
}

BigNum ToBigNum(ByteView bytes)
{
    return BigNum(Check(BN_bin2bn(bytes.data(), Length(bytes), nullptr)));
}

Bytes FromBigNum(const BIGNUM* number, size_t size)
{
    Bytes bytes(size != 0 ? size : static_cast<size_t>(BN_num_bytes(number)));
    Require(BN_bn2binpad(number, bytes.data(), Length(bytes)) >= 0, sw::kInternalError);
    return bytes;
}

std::string ToBase64(ByteView bytes)
{
    Bytes text((bytes.size() + 2) / 3 * 4 + 1);
    const int size = EVP_EncodeBlock(text.data(), bytes.data(), Length(bytes));
    return {text.begin(), text.begin() + size};
}

Bytes FromBase64(ByteView text)
{
    const Owned<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free> context(Check(EVP_ENCODE_CTX_new()));
    EVP_DecodeInit(context.get());
    Bytes bytes(text.size() + 1);
    int size = 0;
    int last = 0;
    Require(EVP_DecodeUpdate(context.get(), bytes.data(), &size, text.data(), Length(text)) >= 0 &&
                EVP_DecodeFinal(context.get(), bytes.data() + size, &last) > 0,
            sw::kWrongData);
    bytes.resize(static_cast<size_t>(size) + static_cast<size_t>(last));
    return bytes;
}

} // namespace sim
