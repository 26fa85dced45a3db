/*
 * Calls the module's C functions with a test token in place and checks what comes back:
 * descriptions of module and slots, the function list, the outcome of an exception inside a call,
 * and the class of new keys. The fixture supplies the token and a session as the shared starting
 * state. The last test swaps the token's driver for one that hands its input back, so it has to
 * restart the module and open a new session before it makes keys.
 */
#include "Support/LogCapture.h"
#include "Support/ModuleTest.h"
#include "Support/TestApplet.h"

#include <cstring>

namespace vk::test {
namespace {

using testing::HasSubstr;
using Calls = TestTokenTest;

TEST_F(Calls, TheModuleDescribesItself)
{
    CK_INFO info;
    // The fill exposes a field that the call leaves unwritten: flags would then read as a run of
    // 0xEE bytes, not as the expected 0.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_RV(CKR_OK, C_GetInfo(&info));
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 30);
    EXPECT_EQ(Unpadded(info.manufacturerID), "Norveth R.D.");
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(Unpadded(info.libraryDescription), "Velkor PKCS#11 module");
    EXPECT_EQ(info.libraryVersion.major, 2);
    EXPECT_EQ(info.libraryVersion.minor, 1);
}

// Applications may write into the list, as its type lets them, and each request gives back the module's entries.
TEST_F(Calls, TheFunctionListOutlivesACallerThatWritesIntoIt)
{
    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_RV(CKR_OK, C_GetFunctionList(&list));
    list->version.minor = 0;
    list->C_Sign = nullptr;

    CK_FUNCTION_LIST* again = nullptr;
    ASSERT_RV(CKR_OK, C_GetFunctionList(&again));
    // The address stays the same, so the second request has to refill the structure in place:
    // minor goes from 30 to 0 and back to 30.
    EXPECT_EQ(again, list);
    EXPECT_EQ(again->version.minor, 30);
    EXPECT_EQ(again->C_Sign, &C_Sign);
}

TEST_F(Calls, ASlotIsDescribedByItsLastReader)
{
    // A slot description holds 64 characters without a terminator, so a name of 70 has to be cut.
    const std::string longName(70, 'r');
    InsertTestToken(longName);
    Pull(kReader);

    const struct
    {
        CK_SLOT_ID slot;
        std::string description;
        // 0x6 means a removable device and a hardware slot, and 0x7 adds a present token. Slot 0
        // keeps its reader's name after the pull but loses that bit; slot 19 has had no reader.
        CK_FLAGS flags;
    } cases[] = {{0, kReader, 0x6}, {1, longName.substr(0, 64), 0x7}, {19, "", 0x6}};
    for (const auto& test : cases) {
        CK_SLOT_INFO info;
        std::memset(&info, 0xEE, sizeof info);
        ASSERT_RV(CKR_OK, C_GetSlotInfo(test.slot, &info));
        EXPECT_EQ(Unpadded(info.slotDescription), test.description);
        EXPECT_EQ(Unpadded(info.manufacturerID), "Norveth R.D.");
        EXPECT_EQ(info.flags, test.flags);
        EXPECT_EQ(info.hardwareVersion.major | info.hardwareVersion.minor, 0);
        EXPECT_EQ(info.firmwareVersion.major | info.firmwareVersion.minor, 0);
    }
}

TEST_F(Calls, AnyExceptionBecomesAResultAndReleasesTheSlot)
{
    const LogCapture log;
    // Even an exception with a PKCS#11 code of its own, such as lack of memory, comes out as the
    // general error.
    token.Before("Login", [] { throw std::bad_alloc(); });
    EXPECT_FAILS(CKR_GENERAL_ERROR, session.Login());
    EXPECT_THAT(log.Text(), HasSubstr(": Unexpected error in C_Login\n"));

    // The slot list can only follow the pulled reader if the failed call has let go of the slot.
    Pull();
    EXPECT_EQ(GetSlots(), Slots{});
}

// Makes objects of the very templates that it is given.
class KeyEcho : public TestApplet
{
public:
    using TestApplet::TestApplet;

    // Nothing is added to the attributes here, so a CKA_CLASS that is read back later was supplied
    // by the module, not by the driver.
    Offer<ObjectPtr> GenerateKey(const CK_MECHANISM&, const AttributeList& key) override { return Echo(key); }
    KeyPair GenerateKeyPair(const CK_MECHANISM&, const AttributeList& publicKey,
                            const AttributeList& privateKey) override
    {
        return {Echo(publicKey), Echo(privateKey)};
    }
    Offer<ObjectPtr> DeriveKey(const CK_MECHANISM&, const ObjectPtr&, const AttributeList& key,
                               const KeyCreator&) override
    {
        return Echo(key);
    }

private:
    static ObjectPtr Echo(const AttributeList& attributes) { return std::make_shared<AppletObject>(attributes); }
};

TEST_F(Calls, NewKeysGetTheirClassWithoutAskingForIt)
{
    token.UseDriver<KeyEcho>();
    Restart();
    session = Session::AsUser();

    const KeyHandles pair =
        session.GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, {{CKA_MODULUS_BITS, 2048}}, {{CKA_SIGN, true}});
    EXPECT_EQ(session.GetLong(pair.publicKey, CKA_CLASS), CKO_PUBLIC_KEY);
    EXPECT_EQ(session.GetLong(pair.privateKey, CKA_CLASS), CKO_PRIVATE_KEY);

    const CK_OBJECT_HANDLE base = session.GenerateKey(CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, 16}, {CKA_DERIVE, true}});
    // The template names only the key type. The base key carries CKA_DERIVE, which allows its use
    // here.
    const CK_OBJECT_HANDLE derived = session.Derive(CKM_UEK_DERIVE, base, {{CKA_KEY_TYPE, CKK_GOST28147}});
    EXPECT_EQ(session.GetLong(base, CKA_CLASS), CKO_SECRET_KEY);
    EXPECT_EQ(session.GetLong(derived, CKA_CLASS), CKO_SECRET_KEY);
}

} // namespace
} // namespace vk::test
