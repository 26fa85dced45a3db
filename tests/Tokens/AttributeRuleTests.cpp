// The rules on attributes that hold alike on every kind of token: what a key reports is what protects it, a flag is
// true or false and nothing else, and an object stays of its class.
#include "Tokens/TokenKinds.h"

#include "Tools/OID.h"
#include "sim/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

namespace vk::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Both are one byte long, as a CK_BBOOL must be, so it is the value and not the length that gets
// them refused.
constexpr ByteView kTwo = "02"_hex;
constexpr ByteView kAllOnes = "FF"_hex;

Bytes Parameter(const sim::Key& key, const char* name)
{
    // A null pointer makes OpenSSL allocate the number, which the caller must then free; owned
    // does so, even if the conversion throws.
    BIGNUM* number = nullptr;
    sim::Check(EVP_PKEY_get_bn_param(key.get(), name, &number));
    const sim::BigNum owned(number);
    return ToBytes(sim::FromBigNum(owned.get(), 0));
}

// Each test runs once for every kind in TokenKinds(), with a card of its own, since the fixture is
// built anew for each.
class AttributeRules : public ModuleTest, public testing::WithParamInterface<const TokenKind*>
{
public:
    // Declared before card, whose initialiser uses it: members are initialised in the order of
    // their declaration.
    const TokenKind& kind = *GetParam();
    const std::shared_ptr<sim::Card> card = kind.MakeCard();

    AttributeRules()
    {
        Initialize();
        Insert(card);
    }

    // A private key whose secret is one value, sensitive by default, since it must be given its password at every
    // use. EC where the token keeps no GOST keys, since it checks a key's type.
    Template AuthenticatedValueKey() const
    {
        // CKA_SENSITIVE is absent, so what a test reads back for it is the module's default.
        const Template key{{CKA_CLASS, CKO_PRIVATE_KEY},
                           {CKA_PRIVATE, true},
                           {CKA_SIGN, true},
                           {CKA_ALWAYS_AUTHENTICATE, true},
                           {CKA_VALUE, Counting(32, 1)}};
        // The prefix takes in two families, Quarn and QuarnSecure.
        if (std::string_view(kind.Family()).starts_with("Quarn"))
            return key.With({{CKA_KEY_TYPE, CKK_EC}, {CKA_EC_PARAMS, "06 08 2A 86 48 CE 3D 03 01 07"_hex}});
        return key.With({{CKA_KEY_TYPE, CKK_GOSTR3410},
                         {CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProA},
                         {CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro}});
    }

    // Not extractable by default, since it never was.
    inline static const Template kNeverExtractable{{CKA_CLASS, CKO_SECRET_KEY},
                                                   {CKA_KEY_TYPE, CKK_GENERIC_SECRET},
                                                   {CKA_NEVER_EXTRACTABLE, true},
                                                   {CKA_VALUE, Counting(16)}};

    // Every record of the template is withheld, for a size query too.
    static void ExpectWithheld(const Session& session, CK_OBJECT_HANDLE key,
                               std::initializer_list<CK_ATTRIBUTE_TYPE> types)
    {
        for (const CK_ATTRIBUTE_TYPE type : types) {
            Bytes room(512);
            // First the size query, then a read with room to spare: the longest value asked for,
            // the private exponent of a 1024-bit key, takes 128 of the 512 bytes, so a short
            // buffer cannot be the reason for a refusal.
            for (void* pValue : {static_cast<void*>(nullptr), static_cast<void*>(room.data())}) {
                // Built anew for each try, since the call overwrites ulValueLen.
                CK_ATTRIBUTE record{type, pValue, static_cast<CK_ULONG>(room.size())};
                EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, C_GetAttributeValue(session, key, &record, 1)) << type;
                // The unary plus makes a copy. EXPECT_EQ binds its arguments to references, which
                // a member of CK_ATTRIBUTE does not allow where the structure is packed.
                EXPECT_EQ(+record.ulValueLen, CK_UNAVAILABLE_INFORMATION) << type;
            }
            // The room began as zeros, so key material written despite the error code would show
            // here.
            EXPECT_EQ(room, Bytes(512)) << type;
        }
    }
};

TEST_P(AttributeRules, KeyThatReadsAsSensitiveKeepsItsMaterial)
{
    const Session session = Session::AsUser();
    // A generated key, so that the modulus, exponents and primes belong together.
    const sim::Key rsa(EVP_RSA_gen(1024));
    // Sensitive by default, since each must be given its password at every use.
    const CK_OBJECT_HANDLE rsaKey = session.Create({{CKA_CLASS, CKO_PRIVATE_KEY},
                                                    {CKA_KEY_TYPE, CKK_RSA},
                                                    {CKA_PRIVATE, true},
                                                    {CKA_SIGN, true},
                                                    {CKA_ALWAYS_AUTHENTICATE, true},
                                                    {CKA_MODULUS, Parameter(rsa, OSSL_PKEY_PARAM_RSA_N)},
                                                    {CKA_PUBLIC_EXPONENT, Parameter(rsa, OSSL_PKEY_PARAM_RSA_E)},
                                                    {CKA_PRIVATE_EXPONENT, Parameter(rsa, OSSL_PKEY_PARAM_RSA_D)},
                                                    {CKA_PRIME_1, Parameter(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1)},
                                                    {CKA_PRIME_2, Parameter(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2)}});
    // An EC key on the Quarn families, whatever the variable is called.
    const CK_OBJECT_HANDLE gostKey = session.Create(AuthenticatedValueKey());
    const CK_OBJECT_HANDLE secretKey = session.Create(kNeverExtractable);

    // The secret key is left out, since it is withheld for another reason: it is not extractable.
    // Either flag is enough to withhold a value.
    for (const CK_OBJECT_HANDLE key : {rsaKey, gostKey})
        EXPECT_TRUE(session.GetBool(key, CKA_SENSITIVE));
    EXPECT_FALSE(session.GetBool(secretKey, CKA_EXTRACTABLE));
    ExpectWithheld(session, rsaKey, {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2});
    ExpectWithheld(session, gostKey, {CKA_VALUE});
    ExpectWithheld(session, secretKey, {CKA_VALUE});
    // The public part of the same key can still be read, so the refusals above concern single
    // attributes and not the whole object.
    EXPECT_EQ(session.Get(rsaKey, CKA_MODULUS), Parameter(rsa, OSSL_PKEY_PARAM_RSA_N));

    // Like a key whose flags were given, these refuse every change.
    for (const CK_OBJECT_HANDLE key : {rsaKey, gostKey, secretKey})
        EXPECT_FAILS(CKR_ATTRIBUTE_READ_ONLY, session.Set(key, {{CKA_LABEL, "changed"}}));
}

TEST_P(AttributeRules, SearchGoesByWhatAnObjectReports)
{
    const Session session = Session::AsUser();
    const CK_OBJECT_HANDLE sensitive = session.Create(AuthenticatedValueKey().With({{CKA_LABEL, "key"}}));
    const CK_OBJECT_HANDLE unextractable = session.Create(kNeverExtractable.With({{CKA_LABEL, "key"}}));
    // The shared label limits each search to these two objects. ElementsAre demands exactly the
    // handles listed, so any other match would fail the test.
    const Template named{{CKA_LABEL, "key"}};

    // Neither template gave CKA_SENSITIVE or CKA_EXTRACTABLE. A search that compared only the
    // attributes given at creation would miss these objects.
    EXPECT_THAT(session.Find(named.With({{CKA_SENSITIVE, true}})), ElementsAre(sensitive));
    EXPECT_THAT(session.Find(named.With({{CKA_SENSITIVE, false}})), ElementsAre(unextractable));
    EXPECT_THAT(session.Find(named.With({{CKA_EXTRACTABLE, false}})), ElementsAre(unextractable));
    // The two flags are independent: this key reports itself both sensitive and extractable.
    EXPECT_THAT(session.Find(named.With({{CKA_EXTRACTABLE, true}, {CKA_CLASS, CKO_PRIVATE_KEY}})),
                ElementsAre(sensitive));
    // The secret key does report false, but is of another class, and the private key reports true,
    // so nothing is left.
    EXPECT_THAT(session.Find(named.With({{CKA_SENSITIVE, false}, {CKA_CLASS, CKO_PRIVATE_KEY}})), IsEmpty());
}

TEST_P(AttributeRules, FlagOtherThanTrueOrFalseIsRefusedBeforeTheCard)
{
    const Session session = Session::AsUser();
    const CK_OBJECT_HANDLE object = session.Create(DataObject("kept", "value"));
    const Description before = DescribeAll(session);
    // Cleared only after the object is made and described, since both may send commands. From here
    // to the count below, each call must be refused without one.
    card->ClearCommands();

    const Template secret{{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_AES}, {CKA_VALUE, Counting(16)}};
    const Template inner{{CKA_LABEL, "inner"}, {CKA_SENSITIVE, kTwo}};
    // This puts the bad flag two levels down, as the template goes into the CKA_UNWRAP_TEMPLATE of
    // secret in its turn.
    const Template deeper{{CKA_UNWRAP_TEMPLATE, Template{{CKA_EXTRACTABLE, kAllOnes}}}};
    const Template aesKey{{CKA_VALUE_LEN, 16}};
    const Template unwrapped{{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GOST28147}};
    const Template publicKey{{CKA_TOKEN, true}, {CKA_EC_PARAMS, "06 08 2A 86 48 CE 3D 03 01 07"_hex}};
    // Zeroed parameters of the right size will do, since the call is to be refused for its
    // template.
    const Mechanism derive(CKM_GOSTR3410_DERIVE, Bytes(sizeof(CK_GOSTR3410_DERIVE_PARAMS)));
    const Mechanism unwrap(CKM_GOST28147_KEY_WRAP);

    for (const ByteView flag : {kTwo, kAllOnes}) {
        SCOPED_TRACE(ToHex(flag));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Create(DataObject("open", "x").With({{CKA_PRIVATE, flag}})));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID,
                     session.Create(DataObject("packed", "x").With({{CKA_COMPRESSED, flag}})));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Create(secret.With({{CKA_SENSITIVE, flag}})));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Set(object, {{CKA_MODIFIABLE, flag}}));
        // A search changes nothing, yet its template is held to the same rule.
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Find({{CKA_PRIVATE, flag}}));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID,
                     session.GenerateKey(CKM_AES_KEY_GEN, aesKey.With({{CKA_TOKEN, flag}})));
        // The bad flag is in the private key's template alone, so checking just the public one
        // would not be enough.
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID,
                     session.GenerateKeyPair(CKM_EC_KEY_PAIR_GEN, publicKey, {{CKA_TOKEN, true}, {CKA_SIGN, flag}}));
        // Here and in the unwrapping below, object is a data object and no key. The expected code
        // therefore also shows that the flags are checked before the key is.
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID,
                     session.Derive(derive, object, unwrapped.With({{CKA_EXTRACTABLE, flag}})));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID,
                     session.Unwrap(unwrap, object, Counting(32), unwrapped.With({{CKA_PRIVATE, flag}})));
    }
    // Inside the templates of wrapping and unwrapping keys, at any depth.
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Create(secret.With({{CKA_WRAP_TEMPLATE, inner}})));
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Create(secret.With({{CKA_UNWRAP_TEMPLATE, deeper}})));
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Set(object, {{CKA_WRAP_TEMPLATE, inner}}));

    // Counted before DescribeAll, whose own commands could otherwise be taken for those of the
    // refused calls.
    EXPECT_EQ(card->CountCommands(), 0u);
    EXPECT_EQ(DescribeAll(session), before);
}

TEST_P(AttributeRules, ObjectStaysOfItsClass)
{
    const Session session = Session::AsUser();
    const CK_OBJECT_HANDLE object = session.Create(DataObject("kept", "value"));
    card->ClearCommands();
    // Each change also carries a label, which must not be stored when its neighbour is refused.
    // CKO_DATA is the class that the object already has, and naming it is refused all the same.
    for (const Template& change :
         {Template{{CKA_CLASS, CKO_CERTIFICATE}, {CKA_CERTIFICATE_TYPE, CKC_X_509}},
          Template{{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_RSA}}, Template{{CKA_CLASS, CKO_DATA}},
          Template{{CKA_KEY_TYPE, CKK_AES}}, Template{{CKA_CERTIFICATE_TYPE, CKC_X_509}}})
        EXPECT_FAILS(CKR_ATTRIBUTE_READ_ONLY, session.Set(object, change.With({{CKA_LABEL, "changed"}})));
    EXPECT_EQ(card->CountCommands(), 0u);

    // The object is looked up again in a new session by its first label. Had any of the refused
    // changes reached it, the label would be "changed" and FindOne would not find "kept".
    Restart();
    const Session later = Session::AsUser();
    const CK_OBJECT_HANDLE found = later.FindOne({{CKA_LABEL, "kept"}});
    EXPECT_EQ(later.GetLong(found, CKA_CLASS), CKO_DATA);
    EXPECT_EQ(later.GetText(found, CKA_VALUE), "value");
}

// The prefix is empty, so the test names begin with AttributeRules itself, and KindName supplies
// the ending that tells the kinds apart.
INSTANTIATE_TEST_SUITE_P(, AttributeRules, testing::ValuesIn(TokenKinds()), KindName);

} // namespace
} // namespace vk::test
