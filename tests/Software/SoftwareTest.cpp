/*
 * Computes reference digests, ciphertexts and MACs with libgcrypt for the tests to compare
 * against. Each function makes sure the library is initialized, does its work in one pass and
 * turns errors from handle calls into exceptions.
 */
#include "SoftwareTest.h"

namespace vk::test::gcrypt {
namespace {

// libgcrypt expects this call before its other functions, as it initializes the library. Repeating
// it does no harm.
void Start()
{
    gcry_check_version(nullptr);
}

void Succeed(gcry_error_t error)
{
    if (error)
        throw std::runtime_error(gcry_strerror(error));
}

} // namespace

Bytes Digest(int algorithm, ByteView data)
{
    Start();
    Bytes digest(gcry_md_get_algo_dlen(algorithm));
    gcry_md_hash_buffer(algorithm, digest.data(), data.data(), data.size());
    return digest;
}

Bytes Encrypt(int algorithm, int mode, ByteView key, ByteView iv, ByteView data, const char* sBox)
{
    Start();
    gcry_cipher_hd_t cipher = nullptr;
    Succeed(gcry_cipher_open(&cipher, algorithm, mode, 0));
    // Set up directly after opening, so that the handle is also released when a later step throws.
    const ScopeExit close([&] { gcry_cipher_close(cipher); });
    Succeed(gcry_cipher_setkey(cipher, key.data(), key.size()));
    if (sBox)
        Succeed(gcry_cipher_ctl(cipher, GCRYCTL_SET_SBOX, const_cast<char*>(sBox), 0));
    if (!iv.empty())
        Succeed(gcry_cipher_setiv(cipher, iv.data(), iv.size()));
    // No padding is added: the output is as long as the input, so block modes such as CBC need
    // whole blocks from the caller.
    Bytes out(data.size());
    Succeed(gcry_cipher_encrypt(cipher, out.data(), out.size(), data.data(), data.size()));
    return out;
}

Bytes Mac(int algorithm, ByteView key, ByteView data, ByteView iv, const char* sBox)
{
    Start();
    gcry_mac_hd_t mac = nullptr;
    Succeed(gcry_mac_open(&mac, algorithm, 0, nullptr));
    const ScopeExit close([&] { gcry_mac_close(mac); });
    Succeed(gcry_mac_setkey(mac, key.data(), key.size()));
    if (sBox)
        Succeed(gcry_mac_ctl(mac, GCRYCTL_SET_SBOX, const_cast<char*>(sBox), 0));
    if (!iv.empty())
        Succeed(gcry_mac_setiv(mac, iv.data(), iv.size()));
    Succeed(gcry_mac_write(mac, data.data(), data.size()));
    // GOST asks for eight bytes explicitly to get the whole state, which the tests cut down
    // themselves.
    size_t size = algorithm == GCRY_MAC_GOST28147_IMIT ? 8 : gcry_mac_get_algo_maclen(algorithm);
    Bytes out(size);
    Succeed(gcry_mac_read(mac, out.data(), &size));
    return out;
}

} // namespace vk::test::gcrypt
