/*
 * Checks, through a session and a scripted token, which handles objects get, who may read, change
 * or destroy them, how attributes are reported and what a search returns. Tests act on the token
 * side, by adding, altering or failing, and then look at the outcome from the session side.
 * Handles are numbered from 1 within a test, so literal numbers in the expectations depend on the
 * order of the creations before them. The last test needs no session and looks at the ordering and
 * layout of the card's object identifiers.
 */
#include "Support/ModuleTest.h"
#include "Support/TestApplet.h"

namespace vk::test {
namespace {

using SlotObjects = TestTokenTest;
using testing::ElementsAre;
using testing::IsEmpty;

const Template kData{{CKA_CLASS, CKO_DATA}, {CKA_VALUE, "value"}};
// CKA_TOKEN decides where a created object lives: with it the object goes to the card and shows up
// in token.Objects(), without it the object belongs to the session that made it.
const Template kTokenData = kData.With({{CKA_TOKEN, true}});
const Template kSecret{{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GENERIC_SECRET}, {CKA_VALUE, "secret"}};

TEST_F(SlotObjects, HandlesFollowTheCardAndAreNeverReused)
{
    const auto staying = token.AddObject(kData);
    const auto leaving = token.AddObject(kData);
    EXPECT_THAT(session.Find(), ElementsAre(1, 2));
    EXPECT_EQ(session.Create(kTokenData), 3u);
    EXPECT_EQ(session.Create(kData), 4u);
    EXPECT_THAT(session.Find(), ElementsAre(1, 2, 3, 4));

    // Handle 2 goes with its object, and the changed object counts as a new one: it loses handle 1
    // and gets 5. The untouched 3 and 4 keep theirs.
    token.RemoveObject(leaving);
    token.ChangeObject(staying, Template{{CKA_VALUE, "changed"}}.ToList());
    EXPECT_THAT(session.Find(), ElementsAre(3, 4, 5));
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, session.Get(2, CKA_VALUE));
    EXPECT_EQ(session.GetText(5, CKA_VALUE), "changed");

    // Session object 4 dies here. The two objects left on the card get 6 and 7, since numbering
    // goes on instead of starting again at 1.
    Token().CloseAllSessions();
    EXPECT_THAT(Session().Find(), ElementsAre(6, 7));
}

// A card that gives every new object the same place.
class OnePlaceApplet : public TestApplet
{
public:
    using TestApplet::TestApplet;

    ObjectPtr CreateObject(const AttributeList& attributes) override
    {
        return std::make_shared<AppletObject>(attributes, AppletObjectID::FromFileId(1));
    }
};

TEST_F(SlotObjects, StaleHandleCannotDestroyTheObjectThatTookItsPlace)
{
    token.UseDriver<OnePlaceApplet>();
    Restart();
    const Session fresh;
    const CK_OBJECT_HANDLE deletedElsewhere = fresh.Create(kTokenData);
    fresh.Create(kTokenData);

    // Both creations got the same identifier, so the identifier alone cannot expose the stale
    // handle. The count of zero shows that it is refused before the driver is asked; a call would
    // have destroyed the second object.
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, fresh.Destroy(deletedElsewhere));
    EXPECT_EQ(token.Count("DestroyObject"), 0u);
}

TEST_F(SlotObjects, SessionObjectsAreSharedAndDieWithTheirSession)
{
    Session other;
    const CK_OBJECT_HANDLE mine = session.Create(kData);
    const CK_OBJECT_HANDLE theirs = other.Create(kData);
    const CK_OBJECT_HANDLE onCard = other.Create(kTokenData);
    session.Destroy(other.Create(kData));
    EXPECT_THAT(session.Find(), ElementsAre(mine, theirs, onCard));

    other.Close();
    EXPECT_THAT(session.Find(), ElementsAre(mine, onCard));
    EXPECT_EQ(token.Objects().size(), 1u);
}

TEST_F(SlotObjects, TokenObjectsNeedAReadWriteSession)
{
    const Session readOnly(0, kReadOnly);
    const CK_OBJECT_HANDLE onCard = session.Create(kTokenData);
    EXPECT_FAILS(CKR_SESSION_READ_ONLY, readOnly.Create(kTokenData));
    EXPECT_FAILS(CKR_SESSION_READ_ONLY, readOnly.Set(onCard, {{CKA_LABEL, "x"}}));
    EXPECT_FAILS(CKR_SESSION_READ_ONLY, readOnly.Destroy(onCard));
    EXPECT_FAILS(CKR_SESSION_READ_ONLY, readOnly.GenerateKey(CKM_DES3_KEY_GEN, {{CKA_TOKEN, true}}));
    EXPECT_EQ(readOnly.GetText(onCard, CKA_VALUE), "value");
    readOnly.Destroy(readOnly.Create(kData));
}

TEST_F(SlotObjects, PrivateObjectsNeedTheUserWithAnUnexpiredPin)
{
    const Template secret = kSecret.With({{CKA_PRIVATE, true}, {CKA_SIGN, true}});
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session.Create(secret));
    session.Login();
    const CK_OBJECT_HANDLE object = session.Create(secret);
    // Runs three times on the same handle, so the refused Destroy must leave the object in place
    // for the next round.
    const auto expectRefusal = [&](CK_RV rv) {
        EXPECT_FAILS(rv, session.Get(object, CKA_VALUE));
        EXPECT_FAILS(rv, session.Set(object, {{CKA_LABEL, "x"}}));
        EXPECT_FAILS(rv, session.Sign(CKM_SHA256_HMAC, object, Text("abc")));
        EXPECT_FAILS(rv, session.Destroy(object));
    };

    token.pinExpired = true;
    expectRefusal(CKR_PIN_EXPIRED);
    EXPECT_FAILS(CKR_PIN_EXPIRED, session.Create(secret));
    token.pinExpired = false;

    session.Logout();
    expectRefusal(CKR_USER_NOT_LOGGED_IN);
    // A security officer is logged in but is not the user: access by handle is refused, and the
    // search leaves the object out without an error.
    session.Login(CKU_SO, kSoPin);
    expectRefusal(CKR_USER_NOT_LOGGED_IN);
    EXPECT_THAT(session.Find(), IsEmpty());
}

TEST_F(SlotObjects, NothingChangesWhenTheCardRefuses)
{
    const CK_OBJECT_HANDLE object = session.Create(kTokenData);
    // A failure armed here hits one call of that name, so the same operations succeed further
    // down.
    for (const char* call : {"CreateObject", "SetAttributeValue", "DestroyObject", "ReadNewObjects"})
        token.FailNext(call, CKR_DEVICE_MEMORY);
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Create(kTokenData));
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Set(object, {{CKA_VALUE, "new"}}));
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Destroy(object));
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Find());
    // Searching by kData also compares CKA_VALUE: one hit means that the failed Create added
    // nothing, the failed Set left "value" as it was and the failed Destroy removed nothing.
    EXPECT_THAT(session.Find(kData), ElementsAre(object));

    session.Set(object, {{CKA_VALUE, "new"}});
    EXPECT_EQ(token.Objects().begin()->second.GetAttribute(CKA_VALUE), Text("new"));
    session.Destroy(object);
    EXPECT_EQ(token.Objects().size(), 0u);
}

TEST_F(SlotObjects, GuardedObjectsRefuseEveryChange)
{
    for (const Attribute& mark : {Attribute{CKA_MODIFIABLE, false}, Attribute{CKA_SENSITIVE, true},
                                  Attribute{CKA_WRAP_WITH_TRUSTED, true}, Attribute{CKA_EXTRACTABLE, false}})
        EXPECT_FAILS(CKR_ATTRIBUTE_READ_ONLY, session.Set(session.Create(kSecret.With({mark})), {{CKA_LABEL, "x"}}));

    const CK_OBJECT_HANDLE plain = session.Create(kSecret);
    session.Set(plain, {{CKA_LABEL, "x"}});
    EXPECT_EQ(session.GetText(plain, CKA_LABEL), "x");
}

TEST_F(SlotObjects, SensitiveKeyWithholdsAllItsMaterial)
{
    // One-character values fit the one-byte buffers below, so a refusal cannot stem from lack of
    // room. CKA_MODULUS is added outside this list because it stays readable on a guarded key.
    const Template material{{CKA_VALUE, "v"},      {CKA_PRIVATE_EXPONENT, "d"}, {CKA_PRIME_1, "p"},
                            {CKA_PRIME_2, "q"},    {CKA_EXPONENT_1, "a"},       {CKA_EXPONENT_2, "b"},
                            {CKA_COEFFICIENT, "c"}};
    const Template rsa = material.With({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_RSA}, {CKA_MODULUS, "n"}});
    const CK_OBJECT_HANDLE open = session.Create(rsa);
    const CK_OBJECT_HANDLE sensitive = session.Create(rsa.With({{CKA_SENSITIVE, true}}));
    const CK_OBJECT_HANDLE unextractable = session.Create(rsa.With({{CKA_EXTRACTABLE, false}}));

    for (const auto& [type, value] : material.ToList()) {
        EXPECT_EQ(session.Get(open, type), value);
        for (const CK_OBJECT_HANDLE key : {sensitive, unextractable}) {
            char withheld = 0;
            char modulus = 0;
            CK_ATTRIBUTE records[] = {{type, &withheld, 1}, {CKA_MODULUS, &modulus, 1}};
            EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, C_GetAttributeValue(session, key, records, 2));
            // The unary plus passes a copy, because the macro takes references and a field of a
            // packed structure may be unaligned.
            EXPECT_EQ(+records[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
            EXPECT_EQ(withheld, 0);
            EXPECT_EQ(modulus, 'n');
        }
    }
}

std::vector<CK_ULONG> Lengths(std::span<const CK_ATTRIBUTE> records)
{
    std::vector<CK_ULONG> lengths;
    for (const CK_ATTRIBUTE& record : records)
        lengths.push_back(+record.ulValueLen);
    return lengths;
}

TEST_F(SlotObjects, EveryRecordIsAnsweredAndTheLastFailureIsReturned)
{
    const CK_OBJECT_HANDLE object = session.Create(kSecret);
    char room[8] = {};
    const CK_ATTRIBUTE unknown{CKA_MODULUS, room, 8};
    const CK_ATTRIBUTE cramped{CKA_VALUE, room, 5};

    // In order: an attribute this key lacks, six bytes of "secret" offered five, a plain size
    // query, and a label that was not set, which reads as empty with length 0.
    CK_ATTRIBUTE records[] = {unknown, cramped, {CKA_VALUE, nullptr, 0}, {CKA_LABEL, room, 8}};
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, C_GetAttributeValue(session, object, records, 4));
    EXPECT_THAT(Lengths(records), ElementsAre(CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION, 6, 0));
    EXPECT_STREQ(room, "");

    // Swapping the two failures swaps the result, so position decides and not the kind of error.
    CK_ATTRIBUTE reversed[] = {cramped, unknown};
    EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, C_GetAttributeValue(session, object, reversed, 2));

    EXPECT_TRUE(session.GetBool(object, CKA_MODIFIABLE));
    EXPECT_FALSE(session.GetBool(object, CKA_SENSITIVE));
}

TEST_F(SlotObjects, StoredTemplateIsReadBackIntoTheCallersOwnRecords)
{
    const CK_OBJECT_HANDLE key =
        session.Create(kSecret.With({{CKA_WRAP_TEMPLATE, Template{{CKA_LABEL, "inner"}, {CKA_SENSITIVE, true}}}}));
    CK_ATTRIBUTE members[2] = {};
    CK_ATTRIBUTE array{CKA_WRAP_TEMPLATE, nullptr, 0};
    ASSERT_RV(CKR_OK, C_GetAttributeValue(session, key, &array, 1));
    ASSERT_EQ(+array.ulValueLen, sizeof members);

    array.pValue = members;
    // With null pointers in the members this call fills in types and lengths: 5 for "inner", 1 for
    // the boolean.
    ASSERT_RV(CKR_OK, C_GetAttributeValue(session, key, &array, 1));
    EXPECT_THAT(Lengths(members), ElementsAre(5, 1));
    EXPECT_EQ(+members[0].type, CKA_LABEL);
    EXPECT_EQ(+members[0].pValue, nullptr);

    char label[6] = {};
    members[0].pValue = label;
    ASSERT_RV(CKR_OK, C_GetAttributeValue(session, key, &array, 1));
    EXPECT_STREQ(label, "inner");

    members[0].ulValueLen = 4;
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, C_GetAttributeValue(session, key, &array, 1));
    // Room for one record where two are needed. The member's pointer is cleared so that its own
    // length cannot be the cause.
    array.ulValueLen = sizeof members[0];
    members[0].pValue = nullptr;
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, C_GetAttributeValue(session, key, &array, 1));
}

TEST_F(SlotObjects, SearchHandsOutWhatMatchedAtItsStart)
{
    for (int i = 0; i < 5; ++i)
        session.Create(kData);
    const CK_OBJECT_HANDLE clock = session.Create({{CKA_CLASS, CKO_HW_FEATURE}, {CKA_HW_FEATURE_TYPE, CKH_CLOCK}});
    EXPECT_THAT(session.Find({{CKA_CLASS, CKO_HW_FEATURE}}), ElementsAre(clock));

    ASSERT_RV(CKR_OK, C_FindObjectsInit(session, nullptr, 0));
    EXPECT_RV(CKR_OPERATION_ACTIVE, C_FindObjectsInit(session, nullptr, 0));
    session.Create(kData);
    // Two at a time, five matches come as 2, 2, 1 and 0. Handle 7, created after the search began,
    // does not appear.
    for (const Handles& expected : {Handles{1, 2}, Handles{3, 4}, Handles{5}, Handles{}}) {
        Handles found(2);
        CK_ULONG count = 99;
        ASSERT_RV(CKR_OK, C_FindObjects(session, found.data(), 2, &count));
        found.resize(count);
        EXPECT_EQ(found, expected);
    }
    EXPECT_RV(CKR_OK, C_FindObjectsFinal(session));
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, C_FindObjectsFinal(session));
}

TEST(ObjectIdentifiers, OrderByLengthFirstAndEndInTheFileIdentifier)
{
    const AppletObjectID::Less less;
    EXPECT_TRUE(less(AppletObjectID("01"_hex), AppletObjectID::FromFileId(0)));
    // Bytes compare unsigned and high byte first: 01 FF precedes 80 00, which a signed or
    // low-byte-first comparison would reverse.
    EXPECT_TRUE(less(AppletObjectID::FromFileId(0x01FF), AppletObjectID::FromFileId(0x8000)));
    EXPECT_FALSE(less(AppletObjectID::FromFileId(7), AppletObjectID::FromFileId(7)));

    const auto child = AppletObjectID::MakeChild("3F 00"_hex, 0x5015);
    EXPECT_EQ(child.ToHexString(), "3F005015");
    EXPECT_EQ(child.GetFileId(), 0x5015);
    EXPECT_FAILS(CKR_GENERAL_ERROR, AppletObjectID("01"_hex).GetFileId());
}

} // namespace
} // namespace vk::test
