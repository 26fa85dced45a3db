/*
 * Loads and releases the crypto library, then checks that the process can still compute digests by
 * name, including the GOST one.
 */
#include "Platform/CryptoLibrary.h"
#include "Support/Expect.h"

#include <openssl/evp.h>

namespace vk::test {
namespace {

TEST(CryptoLibrary, HostKeepsOpenSSLAndTheEngine)
{
    LoadCryptoLibrary();
    ReleaseCryptoLibrary();
    for (const char* name : {"SHA256", "md_gost94"}) {
        uint8_t digest[32];
        EXPECT_TRUE(EVP_Digest("abc", 3, digest, nullptr, EVP_get_digestbyname(name), nullptr)) << name;
    }
}

} // namespace
} // namespace vk::test
