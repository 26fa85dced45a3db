// On Linux libcrypto is the host's. An engine table of digests or ciphers would make every digest and cipher of the
// host take one process-wide lock, so the module must serve GOST without building one.
#include "../SoftwareTest.h"
#include "Software/SWDigestFactory.h"
#include "Tools/OpenSSLWrappers.h"

#include <openssl/engine.h>
#include <openssl/x509.h>

namespace vk::test {
namespace {

using HostCryptoLibrary = ModuleTest;

bool EngineIsListed(std::string_view id)
{
    for (ENGINE* engine = ENGINE_get_first(); engine; engine = ENGINE_get_next(engine)) {
        if (ENGINE_get_id(engine) == id) {
            ENGINE_free(engine);
            return true;
        }
    }
    return false;
}

TEST_F(HostCryptoLibrary, GostWorksWithoutAnEngineTableOfDigestsOrCiphers)
{
    Initialize();
    EXPECT_EQ(ENGINE_get_digest_engine(NID_id_GostR3411_94), nullptr);
    EXPECT_EQ(ENGINE_get_digest_engine(NID_sha256), nullptr);
    EXPECT_EQ(ENGINE_get_cipher_engine(NID_id_Gost28147_89), nullptr);
    EXPECT_EQ(ENGINE_get_cipher_engine(NID_aes_256_cbc), nullptr);
    EXPECT_FALSE(EngineIsListed("gost")) << "the engine was loaded by its name, which registers it";

    const Bytes message = Text("The host's digests stay its own");
    EXPECT_EQ(SWDigestFactory::Digest(Mechanism(CKM_GOSTR3411), message),
              gcrypt::Digest(GCRY_MD_GOSTR3411_CP, message));

    // A GOST key goes out to DER and comes back, as every certificate's key does.
    const OpenSSLWrapper context(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, nullptr));
    EVP_PKEY* made = nullptr;
    ASSERT_TRUE(EVP_PKEY_keygen_init(context.Get()) > 0 && EVP_PKEY_CTX_ctrl_str(context.Get(), "paramset", "A") > 0 &&
                EVP_PKEY_keygen(context.Get(), &made) > 0);
    const OpenSSLWrapper key(made);
    unsigned char* encoded = nullptr;
    const int length = i2d_PUBKEY(key.Get(), &encoded);
    ASSERT_GT(length, 0);
    const unsigned char* position = encoded;
    const OpenSSLWrapper decoded(d2i_PUBKEY(nullptr, &position, length));
    OPENSSL_free(encoded);
    ASSERT_NE(decoded.Get(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(decoded.Get(), key.Get()), 1);

    Finalize();
    EXPECT_EQ(ENGINE_get_digest_engine(NID_id_GostR3411_94), nullptr);
}

} // namespace
} // namespace vk::test
