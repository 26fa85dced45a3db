#include "Platform/CryptoLibrary.h"
#include "Support/Expect.h"
#include "Support/Hex.h"
#include "Tools/OpenSSLWrappers.h"

#include <openssl/err.h>

namespace vk::test {
namespace {

TEST(CryptoLibrary, GostWorksHoweverOftenItIsLoaded)
{
    ERR_clear_error();
    LoadCryptoLibrary();
    LoadCryptoLibrary();
    EXPECT_EQ(ERR_peek_error(), 0U);

    const EVP_MD* algorithm = EVP_get_digestbyname("md_gost94");
    ASSERT_TRUE(algorithm);
    Bytes digest(32);
    ASSERT_TRUE(EVP_Digest("abc", 3, digest.data(), nullptr, algorithm, nullptr));
    EXPECT_EQ(digest, Hex("B285056DBF18D7392D7677369524DD14747459ED8143997E163B2986F92FD42C"));

    const OpenSSLWrapper context(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, nullptr));
    EVP_PKEY* generated = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(context.Get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(context.Get(), "paramset", "A"), 1);
    ASSERT_EQ(EVP_PKEY_keygen(context.Get(), &generated), 1);
    const OpenSSLWrapper key(generated);

    const OpenSSLWrapper der(BIO_new(BIO_s_mem()));
    ASSERT_TRUE(i2d_PUBKEY_bio(der.Get(), key.Get()));
    const OpenSSLWrapper decoded(d2i_PUBKEY_bio(der.Get(), nullptr));
    EXPECT_EQ(EVP_PKEY_eq(key.Get(), decoded.Get()), 1);
}

} // namespace
} // namespace vk::test
