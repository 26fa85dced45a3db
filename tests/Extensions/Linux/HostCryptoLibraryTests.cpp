// libssl finds the algorithms of a suite only in libcrypto's engine tables, which slow every digest and cipher of the
// host once they exist. The module fills them for its first TLS connection and not before.
#include "../TlsTest.h"

#include "Platform/CryptoLibrary.h"

#include <openssl/engine.h>

namespace vk::test::tls {
namespace {

using HostCryptoLibrary = ModuleTest;

bool OffersTheSuiteOf2001()
{
    const OpenSSLWrapper context(SSL_CTX_new(TLS_method()));
    const bool offered = SSL_CTX_set_cipher_list(context.Get(), kSuite2001) == 1;
    ERR_clear_error();
    return offered;
}

// Both ends are OpenSSL in this process, with software keys: no simulated card brings an engine of its own.
TEST_F(HostCryptoLibrary, TlsGetsTheEnginesCiphersAndDigestsOnlyWhenItNeedsThem)
{
    Initialize();
    EXPECT_FALSE(OffersTheSuiteOf2001());
    EXPECT_EQ(ENGINE_get_cipher_engine(NID_gost89_cnt), nullptr);

    PrepareCryptoLibraryForTls();
    ASSERT_TRUE(OffersTheSuiteOf2001());
    const SoftwareIdentity identity;
    Peer server(kServer, &identity);
    Peer client(kClient, nullptr);
    Bytes flight = client.Step();
    for (int round = 0; round < 4 && !(client.IsEstablished() && server.IsEstablished()); ++round)
        flight = client.Step(server.Step(flight));
    ASSERT_TRUE(client.IsEstablished() && server.IsEstablished());
    EXPECT_EQ(client.Suite(), kSuite2001Code);

    server.Step(client.Send(Text("over the module's engine")));
    EXPECT_EQ(server.received, Text("over the module's engine"));
}

} // namespace
} // namespace vk::test::tls
