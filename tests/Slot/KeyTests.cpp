/*
 * Checks the rules that the slot itself applies to key generation, wrapping, unwrapping and
 * derivation, seen through PKCS #11 sessions. KeyApplet stands in for the card's part and does
 * almost no checking, so a refusal comes from the slot unless a test plans a failure. SlotKeys
 * installs that applet and restarts before opening the session the tests use. The templates below
 * are the common starting point, and each test changes the one attribute it is about.
 */
#include "Support/ModuleTest.h"
#include "Support/TestApplet.h"

namespace vk::test {
namespace {

using testing::ElementsAre;

const Template kGostKey{{CKA_CLASS, CKO_SECRET_KEY},
                        {CKA_KEY_TYPE, CKK_GOST28147},
                        {CKA_GOST28147_PARAMS, "06 07 2A 85 03 02 02 1F 01"_hex},
                        {CKA_VALUE, Counting(32)}};
const Template kWrapper = kGostKey.With({{CKA_WRAP, true}, {CKA_UNWRAP, true}});
const Template kCargo = kGostKey.With({{CKA_EXTRACTABLE, true}});
// Has no value, because that comes out of the wrapped data.
const Template kUnwrapped = kGostKey.Without(CKA_VALUE);
const Mechanism kWrap{CKM_GOST28147_KEY_WRAP, Counting(8)};

// Does every key call on the card, so that the tests see the slot's own rules.
class KeyApplet : public TestApplet
{
public:
    using TestApplet::TestApplet;

    KeyPair GenerateKeyPair(const CK_MECHANISM&, const AttributeList& publicKey,
                            const AttributeList& privateKey) override
    {
        return {Make(publicKey), Make(privateKey)};
    }

    // The "wrapped key" tells which key the parameter named.
    Offer<> WrapKey(const CK_MECHANISM&, const ObjectPtr&, const ObjectPtr&, const ObjectPtr& parameterKey,
                    CK_BYTE* pOut, CK_ULONG& length) override
    {
        const Bytes label = parameterKey ? parameterKey->GetAttribute(CKA_LABEL) : Text("none");
        // Follows the PKCS #11 convention for output: a call without a buffer just learns the
        // length, so copying depends on the check.
        if (CheckOutputBuffer(pOut, &length, label.size()))
            CopyTo({pOut, length}, label);
        return {};
    }

    Offer<ObjectPtr> UnwrapKey(const CK_MECHANISM&, const ObjectPtr&, const ObjectPtr&, ByteView wrapped,
                               const AttributeList& key) override
    {
        // The wrapped bytes serve as the object's ID, so unwrapping the same bytes twice names the
        // same object.
        return std::make_shared<AppletObject>(key, AppletObjectID(wrapped));
    }

    Offer<ObjectPtr> DeriveKey(const CK_MECHANISM&, const ObjectPtr&, const AttributeList& key,
                               const KeyCreator& enter) override
    {
        // The first key is entered before the second is made, so a failure in between has
        // something to clean up. The name passed to OnCard is what the tests use to fail or
        // interrupt this step.
        enter(Make(key));
        return OnCard("DeriveSecondKey", [&] { return Make(key); });
    }

private:
    ObjectPtr Make(const AttributeList& key)
    {
        // An object that does not mention CKA_TOKEN is created on the card; with false it exists
        // in memory alone.
        return key.HasAttributeBool(CKA_TOKEN, true) ? CreateObject(key) : std::make_shared<AppletObject>(key);
    }
};

class SlotKeys : public TestTokenTest
{
public:
    SlotKeys()
    {
        // The old session has to go before the driver is exchanged, and the new one can be opened
        // only after the restart.
        session.Close();
        token.UseDriver<KeyApplet>();
        Restart();
        session = Session();
    }

    // Creates both keys anew for each call and returns the error code instead of throwing, so that
    // one test can compare many combinations.
    CK_RV Wrap(const Template& wrapper, const Template& cargo, const Mechanism& mechanism = kWrap) const
    {
        const CK_OBJECT_HANDLE hWrapper = session.Create(wrapper);
        const CK_OBJECT_HANDLE hCargo = session.Create(cargo);
        return RvOf([&] { session.Wrap(mechanism, hWrapper, hCargo); });
    }
};

TEST_F(SlotKeys, PairGetsConsecutiveHandlesThatSurviveASearch)
{
    const KeyHandles keys = session.GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN,
                                                    {{CKA_TOKEN, true}, {CKA_MODULUS_BITS, 1024}}, {{CKA_TOKEN, true}});
    // The private key gets the lower handle although the applet returns the public key first.
    EXPECT_EQ(keys.privateKey, 1u);
    EXPECT_EQ(keys.publicKey, 2u);
    EXPECT_THAT(session.Find({{CKA_CLASS, CKO_PRIVATE_KEY}}), ElementsAre(1));
    EXPECT_THAT(session.Find({{CKA_CLASS, CKO_PUBLIC_KEY}}), ElementsAre(2));

    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN,
                 session.GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, {{CKA_MODULUS_BITS, 1024}}, {{CKA_PRIVATE, true}}));
}

TEST_F(SlotKeys, WrappingObeysBothKeys)
{
    EXPECT_RV(CKR_OK, Wrap(kWrapper, kCargo));
    EXPECT_RV(CKR_WRAPPING_KEY_TYPE_INCONSISTENT, Wrap(kWrapper.Without(CKA_WRAP), kCargo));
    EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, Wrap(kWrapper, kCargo.With({{CKA_EXTRACTABLE, false}})));
    // A key that does not say goes by what it reads as.
    EXPECT_RV(CKR_OK, Wrap(kWrapper, kGostKey));
    // Here CKA_EXTRACTABLE is missing as well, but a key that was never extractable must not read
    // as extractable.
    EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, Wrap(kWrapper, kGostKey.With({{CKA_NEVER_EXTRACTABLE, true}})));

    const Template choosy = kCargo.With({{CKA_WRAP_WITH_TRUSTED, true}});
    // A wrapper without CKA_TRUSTED is treated like one that says false.
    EXPECT_RV(CKR_KEY_NOT_WRAPPABLE, Wrap(kWrapper, choosy));
    EXPECT_RV(CKR_KEY_NOT_WRAPPABLE, Wrap(kWrapper.With({{CKA_TRUSTED, false}}), choosy));
    EXPECT_RV(CKR_OK, Wrap(kWrapper.With({{CKA_TRUSTED, true}}), choosy));
}

TEST_F(SlotKeys, WrapTemplateGoesByWhatTheKeyReports)
{
    // A secret key that does not say reads as extractable and not sensitive.
    const Template demanding =
        kWrapper.With({{CKA_WRAP_TEMPLATE, Template{{CKA_EXTRACTABLE, true}, {CKA_SENSITIVE, false}}}});
    EXPECT_RV(CKR_OK, Wrap(demanding, kGostKey));
    EXPECT_RV(CKR_KEY_HANDLE_INVALID, Wrap(demanding, kCargo.With({{CKA_SENSITIVE, true}})));
    // The cargo does not mention CKA_SENSITIVE and so reads as false, which misses the demand for
    // true.
    EXPECT_RV(CKR_KEY_HANDLE_INVALID,
              Wrap(kWrapper.With({{CKA_WRAP_TEMPLATE, Template{{CKA_SENSITIVE, true}}}}), kCargo));
}

TEST_F(SlotKeys, WrapAndUnwrapTemplatesOutliveTheCallersMemory)
{
    char label[] = "allowed";
    const CK_ATTRIBUTE demand{CKA_LABEL, label, 7};
    // The attribute's value is an array of attributes that hold pointers of their own. Copying
    // just these bytes would leave the stored template pointing at label.
    const ByteView array(reinterpret_cast<const uint8_t*>(&demand), sizeof demand);
    const CK_OBJECT_HANDLE wrapper =
        session.Create(kWrapper.With({{CKA_WRAP_TEMPLATE, array}, {CKA_UNWRAP_TEMPLATE, array}}));
    // Same length, other content: a template that still pointed here would now accept "changed"
    // and refuse "allowed", the reverse of what follows.
    std::memcpy(label, "changed", 7);

    session.Wrap(kWrap, wrapper, session.Create(kCargo.With({{CKA_LABEL, "allowed"}})));
    session.Unwrap(kWrap, wrapper, "01"_hex, kUnwrapped.With({{CKA_LABEL, "allowed"}}));
    EXPECT_FAILS(CKR_KEY_HANDLE_INVALID,
                 session.Wrap(kWrap, wrapper, session.Create(kCargo.With({{CKA_LABEL, "changed"}}))));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT,
                 session.Unwrap(kWrap, wrapper, "02"_hex, kUnwrapped.With({{CKA_LABEL, "changed"}})));
}

TEST_F(SlotKeys, KeyTransportResolvesTheKeyInItsParameter)
{
    const CK_OBJECT_HANDLE wrapper = session.Create(kWrapper.With({{CKA_LABEL, "sender"}}));
    const CK_OBJECT_HANDLE cargo = session.Create(kCargo);
    const auto naming = [](CK_OBJECT_HANDLE hKey) {
        return Mechanism(CKM_GOSTR3410_KEY_WRAP, CK_GOSTR3410_KEY_WRAP_PARAMS{nullptr, 0, nullptr, 0, hKey});
    };
    // Handle 0 stands for no key, so the applet gets a null pointer and answers "none".
    EXPECT_EQ(session.Wrap(naming(0), wrapper, cargo), Text("none"));
    EXPECT_EQ(session.Wrap(naming(wrapper), wrapper, cargo), Text("sender"));
    // An existing key that does not suit the parameter gives a different error from a handle that
    // names nothing, such as 99.
    EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, session.Wrap(naming(cargo), wrapper, cargo));
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, session.Wrap(naming(99), wrapper, cargo));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT,
                 session.Unwrap(naming(0), wrapper, "01"_hex, kUnwrapped.With({{CKA_KEY_TYPE, CKK_AES}})));
}

TEST_F(SlotKeys, UnwrappingIntoAListedObjectReturnsItsHandle)
{
    const CK_OBJECT_HANDLE wrapper = session.Create(kWrapper);
    const CK_OBJECT_HANDLE first = session.Unwrap(kWrap, wrapper, "01"_hex, kUnwrapped);
    EXPECT_NE(session.Unwrap(kWrap, wrapper, "02"_hex, kUnwrapped), first);
    // The applet derives the same ID from the same bytes, so the slot must recognise the object
    // and not list it twice.
    EXPECT_EQ(session.Unwrap(kWrap, wrapper, "01"_hex, kUnwrapped), first);
    // The unwrapped key was not given CKA_UNWRAP, so it cannot serve as an unwrapping key.
    EXPECT_FAILS(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, session.Unwrap(kWrap, first, "03"_hex, kUnwrapped));
}

TEST_F(SlotKeys, FailedDerivationLeavesNoKeys)
{
    const CK_OBJECT_HANDLE base = session.Create(kGostKey.With({{CKA_DERIVE, true}}));
    // With true the first key is already on the card when the second fails, so it must be deleted
    // there; with false it is merely listed.
    for (const bool onToken : {false, true}) {
        token.FailNext("DeriveSecondKey", CKR_DEVICE_MEMORY);
        EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Derive(CKM_UEK_DERIVE, base, {{CKA_TOKEN, onToken}}));
        EXPECT_THAT(session.Find(), ElementsAre(base));
    }

    const CK_OBJECT_HANDLE derived = session.Derive(CKM_UEK_DERIVE, base, {{CKA_TOKEN, false}});
    // The key entered first keeps the handle just below the one returned.
    EXPECT_THAT(session.Find(), ElementsAre(base, derived - 1, derived));
    // The derived key did not ask for CKA_DERIVE and does not inherit it from the base key.
    EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT, session.Derive(CKM_UEK_DERIVE, derived, {{CKA_TOKEN, false}}));
}

TEST_F(SlotKeys, KeyDoesNotPassToTheSessionThatInheritsItsMakersHandle)
{
    const CK_OBJECT_HANDLE base = session.Create(kGostKey.With({{CKA_DERIVE, true}}));
    Session maker;
    // Runs between the making of the two keys, while Derive is still at work for the old session.
    // The new session may get the same handle, so the slot must not go by the handle alone when it
    // assigns the keys.
    token.Before("DeriveSecondKey", [&] {
        maker.Close();
        maker = Session();
    });
    EXPECT_FAILS(CKR_SESSION_CLOSED, maker.Derive(CKM_UEK_DERIVE, base, {{CKA_TOKEN, false}}));
    // The first key, entered before the interruption, must be gone as well.
    EXPECT_THAT(session.Find(), ElementsAre(base));
}

} // namespace
} // namespace vk::test
