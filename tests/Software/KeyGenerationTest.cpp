/*
 * Generates secret keys on a token whose random bytes are a known counting sequence, so the values
 * of the finished keys show where their bytes came from. The fixture installs that token before
 * the module is initialized and opens a session on it, and the tests then read the generated
 * values back. The last test checks that a key meant to stay on the token is refused.
 */
#include "SoftwareTest.h"
#include "Support/TestApplet.h"

namespace vk::test {
namespace {

// A token whose random numbers can be told from the host's.
class CountingGenerator : public TestApplet
{
public:
    using TestApplet::TestApplet;

    // Restarts at 0x40 on each call, so a key made with a single request reads 40 41 42 and so on,
    // whatever was generated before.
    Offer<> GenerateRandom(MutableByteView out) override
    {
        CopyTo(out, Counting(out.size(), 0x40));
        return {};
    }
};

class SoftwareKeyGeneration : public ModuleTest
{
protected:
    Session Open()
    {
        InsertTestToken().UseDriver<CountingGenerator>();
        Initialize();
        return Session();
    }

    // Open has to insert the token and choose its driver before Initialize, and this initializer
    // runs it before the test body starts.
    const Session session = Open();
    const Template sessionKey{{CKA_TOKEN, false}};
};

TEST_F(SoftwareKeyGeneration, KeysComeFromTheTokensGenerator)
{
    const struct
    {
        CK_MECHANISM_TYPE mechanism;
        Template extra;
        CK_KEY_TYPE keyType;
        size_t size;
    } kinds[] = {
        {CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, 16}}, CKK_AES, 16},
        {CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, 32}}, CKK_AES, 32},
        {CKM_DES2_KEY_GEN, {}, CKK_DES2, 16},
        {CKM_DES3_KEY_GEN, {}, CKK_DES3, 24},
        {CKM_GOST28147_KEY_GEN, {{CKA_GOST28147_PARAMS, OID::kGost28147CryptoProB}}, CKK_GOST28147, 32},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.mechanism);
        const CK_OBJECT_HANDLE key = session.GenerateKey(kind.mechanism, sessionKey.With(kind.extra));
        EXPECT_EQ(session.GetLong(key, CKA_KEY_TYPE), kind.keyType);
        // The bytes are expected exactly as drawn, for DES keys too: 0x41 has an even number of
        // one bits and is not adjusted to odd parity.
        EXPECT_EQ(session.Get(key, CKA_VALUE), Counting(kind.size, 0x40));
    }
}

TEST_F(SoftwareKeyGeneration, OnlyTheStandardPreMasterSecretOpensWithTheVersion)
{
    const CK_VERSION version{3, 1};
    const CK_OBJECT_HANDLE standard = session.GenerateKey({CKM_TLS_PRE_MASTER_KEY_GEN, version}, sessionKey);
    const CK_OBJECT_HANDLE gost = session.GenerateKey({CKM_TLS_GOST_PRE_MASTER_KEY_GEN, version}, sessionKey);

    // The version takes the place of the first two of 48 random bytes, 0x40 and 0x41, so the rest
    // continues at 0x42. The GOST secret below keeps all 48.
    EXPECT_EQ(session.Get(standard, CKA_VALUE), Concat({"03 01"_hex, Counting(46, 0x42)}));
    EXPECT_EQ(session.Get(gost, CKA_VALUE), Counting(48, 0x40));
    for (const CK_OBJECT_HANDLE key : {standard, gost}) {
        EXPECT_EQ(session.GetLong(key, CKA_KEY_TYPE), CKK_GENERIC_SECRET);
        EXPECT_EQ(session.GetLong(key, CKA_VALUE_LEN), 48u);
    }
}

TEST_F(SoftwareKeyGeneration, TokenKeyIsRefusedBecauseItWouldNotBeStored)
{
    session.Login();
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, session.GenerateKey(CKM_DES3_KEY_GEN, {{CKA_TOKEN, true}}));
    // The refusal must leave no object behind either, and the login lets the search see private
    // ones.
    EXPECT_THAT(session.Find(), testing::IsEmpty());
}

} // namespace
} // namespace vk::test
