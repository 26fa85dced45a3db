// The rules on attributes that hold alike on every kind of token: a flag is true or false and nothing else.
#include "Tokens/TokenKinds.h"

namespace vk::test {
namespace {

constexpr ByteView kTwo = "02"_hex;
constexpr ByteView kAllOnes = "FF"_hex;

class AttributeRules : public ModuleTest, public testing::WithParamInterface<const TokenKind*>
{
public:
    const TokenKind& kind = *GetParam();
    const std::shared_ptr<sim::Card> card = kind.MakeCard();

    AttributeRules()
    {
        Initialize();
        Insert(card);
    }
};

TEST_P(AttributeRules, FlagOtherThanTrueOrFalseIsRefusedBeforeTheCard)
{
    const Session session = Session::AsUser();
    const CK_OBJECT_HANDLE object = session.Create(DataObject("kept", "value"));
    const Description before = DescribeAll(session);
    card->ClearCommands();

    const Template secret{{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_AES}, {CKA_VALUE, Counting(16)}};
    const Template inner{{CKA_LABEL, "inner"}, {CKA_SENSITIVE, kTwo}};
    const Template deeper{{CKA_UNWRAP_TEMPLATE, Template{{CKA_EXTRACTABLE, kAllOnes}}}};
    const Template aesKey{{CKA_VALUE_LEN, 16}};
    const Template unwrapped{{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GOST28147}};
    const Template publicKey{{CKA_TOKEN, true}, {CKA_EC_PARAMS, "06 08 2A 86 48 CE 3D 03 01 07"_hex}};
    const Mechanism derive(CKM_GOSTR3410_DERIVE, Bytes(sizeof(CK_GOSTR3410_DERIVE_PARAMS)));
    const Mechanism unwrap(CKM_GOST28147_KEY_WRAP);

    for (const ByteView flag : {kTwo, kAllOnes}) {
        SCOPED_TRACE(ToHex(flag));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Create(DataObject("open", "x").With({{CKA_PRIVATE, flag}})));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Create(secret.With({{CKA_SENSITIVE, flag}})));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Set(object, {{CKA_MODIFIABLE, flag}}));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Find({{CKA_PRIVATE, flag}}));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID,
                     session.GenerateKey(CKM_AES_KEY_GEN, aesKey.With({{CKA_TOKEN, flag}})));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID,
                     session.GenerateKeyPair(CKM_EC_KEY_PAIR_GEN, publicKey, {{CKA_TOKEN, true}, {CKA_SIGN, flag}}));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID,
                     session.Derive(derive, object, unwrapped.With({{CKA_EXTRACTABLE, flag}})));
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID,
                     session.Unwrap(unwrap, object, Counting(32), unwrapped.With({{CKA_PRIVATE, flag}})));
    }
    // Inside the templates of wrapping and unwrapping keys, at any depth.
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Create(secret.With({{CKA_WRAP_TEMPLATE, inner}})));
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Create(secret.With({{CKA_UNWRAP_TEMPLATE, deeper}})));
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Set(object, {{CKA_WRAP_TEMPLATE, inner}}));

    EXPECT_EQ(card->CountCommands(), 0u);
    EXPECT_EQ(DescribeAll(session), before);
}

INSTANTIATE_TEST_SUITE_P(, AttributeRules, testing::ValuesIn(TokenKinds()), KindName);

} // namespace
} // namespace vk::test
