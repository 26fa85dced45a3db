// Objects, the container map and the cache counters, as they lie on the card.
#include "Applets/Quarn/QuarnTest.h"
#include "Applets/Quarn/ScriptedSender.h"
#include "Tools/OpenSSLWrappers.h"

namespace vk::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr uint8_t kReadPublicKey = 0x48;
constexpr uint8_t kReadBinary = 0xB0;

const std::string kPublic = "3F00 3000 3001";
const std::string kPrivate = "3F00 3000 3002";
// Uses kPublic, which must be defined above it. Spaces in a path do not matter, as it is read as
// hex.
const std::string kMap = kPublic + "867F";
const std::string kCache = "3F00 3000 3003 4001";

const Template kData{{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_VALUE, "value"}};
const Template kCertificate{{CKA_CLASS, CKO_CERTIFICATE},
                            {CKA_TOKEN, true},
                            {CKA_CERTIFICATE_TYPE, CKC_X_509},
                            {CKA_SUBJECT, "subject"},
                            {CKA_VALUE, Counting(700)}};
const Template kAesKey{
    {CKA_CLASS, CKO_SECRET_KEY}, {CKA_TOKEN, true}, {CKA_KEY_TYPE, CKK_AES}, {CKA_VALUE, Bytes(16, 0xE7)}};
// The private value is a run of E7, so a search for repeated E7 shows whether it got into a
// description file or the log.
const Template kEcKey{{CKA_CLASS, CKO_PRIVATE_KEY},
                      {CKA_TOKEN, true},
                      {CKA_KEY_TYPE, CKK_EC},
                      {CKA_EC_PARAMS, Hex("06082A8648CE3D030107")},
                      {CKA_VALUE, Bytes(32, 0xE7)}};

// Its private exponent and its first CRT exponent are a byte short of their full width.
Template RsaKeyWithShortExponents()
{
    // The primes are fixed because the short exponents follow from their values; random ones would
    // rarely give them. Each has 64 bytes, which makes a modulus of 128.
    const BigNumber p(Hex("F4CE251A5470A2F32BD68E8AAA2E5B27AB47A085FBFF02C0A32CBC70A5893589"
                          "17C5F33A10A821219FA198F4FFDCDE61E86537AB68D49D32798383747916717D"));
    const BigNumber q(Hex("D4331C695B556A5709C7A9A8518382A4E05BE0900F47B341A02F0CCA5DBD4565"
                          "0B72BCED2793C05C3219E52C1CCA295E1E0352C031D6D3B12CE79318F3D8D1AF"));
    const BigNumber e(Hex("010001")), n, d, dp, dq, inverse, p1, q1, phi;
    const OpenSSLWrapper context(BN_CTX_new());
    BN_mul(n.Get(), p.Get(), q.Get(), context.Get());
    BN_sub(p1.Get(), p.Get(), BN_value_one());
    BN_sub(q1.Get(), q.Get(), BN_value_one());
    BN_mul(phi.Get(), p1.Get(), q1.Get(), context.Get());
    // The private exponent is the inverse of e modulo (p-1)(q-1). The CRT exponents are its
    // inverses modulo p-1 and q-1, and the coefficient is the inverse of q modulo p. Their bytes
    // come without leading zeros, which is why d has 127 bytes and the first CRT exponent 63.
    BN_mod_inverse(d.Get(), e.Get(), phi.Get(), context.Get());
    BN_mod_inverse(dp.Get(), e.Get(), p1.Get(), context.Get());
    BN_mod_inverse(dq.Get(), e.Get(), q1.Get(), context.Get());
    BN_mod_inverse(inverse.Get(), q.Get(), p.Get(), context.Get());
    return {{CKA_CLASS, CKO_PRIVATE_KEY},
            {CKA_TOKEN, true},
            {CKA_KEY_TYPE, CKK_RSA},
            {CKA_MODULUS, n.ToBytes()},
            {CKA_PUBLIC_EXPONENT, e.ToBytes()},
            {CKA_PRIVATE_EXPONENT, d.ToBytes()},
            {CKA_PRIME_1, p.ToBytes()},
            {CKA_PRIME_2, q.ToBytes()},
            {CKA_EXPONENT_1, dp.ToBytes()},
            {CKA_EXPONENT_2, dq.ToBytes()},
            {CKA_COEFFICIENT, inverse.ToBytes()}};
}

// Gives each test a started card and a user who is logged in, on every link. The session is
// optional so that it can be ended before a restart and opened anew after it. The helpers read the
// simulated files directly, so the tests compare what is stored and not what the session reports.
class QuarnStorage : public QuarnOnEveryLink
{
public:
    // 80 bytes of name, which is 40 UTF-16 characters, and 10 bytes of fields.
    static constexpr size_t kRecordSize = 90;
    static constexpr size_t kRecordsOffset = 164;

    QuarnStorage()
    {
        Start();
        session.emplace(Session::AsUser());
    }

    // The old session has to end before the restart. The new one is not logged in, so tests that
    // need private objects must log in themselves.
    void RestartLoggedOut()
    {
        session.reset();
        Restart();
        session.emplace();
    }

    std::string Content(const std::string& path) const { return ToHex(applet->At(path).data); }

    // The container map's records, in hex.
    std::vector<std::string> Records() const
    {
        const ByteView file = applet->At(kMap).data;
        // The two bytes before the first record hold the size of all records in bytes, high byte
        // first: five records give 450, or 01 C2.
        const size_t size = file[kRecordsOffset - 2] << 8 | file[kRecordsOffset - 1];
        std::vector<std::string> records;
        for (size_t offset = 0; offset < size; offset += kRecordSize)
            records.push_back(ToHex(file.subspan(kRecordsOffset + offset, kRecordSize)));
        return records;
    }

    static std::string Record(const std::string& name, const std::string& fields)
    {
        Bytes record = Hex(name);
        // Fills the name up with zeros to its fixed width.
        record.resize(80);
        return ToHex(record) + ToHex(Hex(fields));
    }

    CK_OBJECT_HANDLE CreateKey(ByteView id) const { return session->Create(kEcKey.With({{CKA_ID, id}})); }

    const std::string freeRecord = Times(kRecordSize, 0);
    std::optional<Session> session;
};

INSTANTIATE_TEST_SUITE_P(, QuarnStorage, testing::ValuesIn(kQuarnLinks), testing::PrintToStringParamName());

TEST_P(QuarnStorage, AnObjectFileEndsWithTheCacheCounters)
{
    const auto object = session->Create(kData.With({{CKA_PRIVATE, true}, {CKA_LABEL, "a"}}));
    // Each attribute has a two-byte type, a format byte, a two-byte length and its value. The
    // header's 0071 is 113: 7 bytes of header and 106 of attributes, without the four-byte stamp
    // at the end. The 06 after it is the number of attributes.
    const auto file = [](const std::string& label, const std::string& stamp) {
        return ToHex(Hex("00 060600 0071 06  0000 00 0004 00000000  0001 00 0001 01  0002 00 0001 01  0003 10" + label +
                         "0011 10 0005 76616C7565  0170 00 0001 01" + stamp));
    };
    // The label occupies 64 bytes whatever its length, filled up with FF, so a new label does not
    // move what follows it.
    EXPECT_EQ(Content(kPrivate + "0600"), file("0001 61" + Times(63, 0xFF), "3C013C01"));
    EXPECT_EQ(ToHex(applet->At(kPrivate + "0600").access), "0020002000FF0020");
    EXPECT_EQ(Content(kCache), "000600043C013C01");

    // The counters wrap one by one, and what precedes them is not ours.
    applet->At(kCache).data = sim::FromHex("A1A2A3A4 FFFF 0700");
    session->Set(object, {{CKA_LABEL, "bc"}});
    EXPECT_EQ(Content(kPrivate + "0600"), file("0002 6263" + Times(62, 0xFF), "00000800"));
    EXPECT_EQ(Content(kCache), "A1A2A3A400000800");

    // Six bytes cannot hold the four foreign ones and both counters, so nothing can be stamped and
    // the creation fails.
    applet->At(kCache).data.resize(6);
    EXPECT_FAILS(CKR_GENERAL_ERROR, session->Create(kData));
}

TEST_P(QuarnStorage, EachKindOfObjectHasItsFilesAndLeavesNoneBehind)
{
    const Template rsaPublicKey =
        Template{{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_TOKEN, true}, {CKA_KEY_TYPE, CKK_RSA}}.With(
            {{CKA_MODULUS, Bytes(128, 0xC1)}, {CKA_PUBLIC_EXPONENT, Hex("010001")}});
    // Identifier and usage together choose the files of an EC key. Plain, it gets 0021 and 0260,
    // and with CKA_ID 0061 and 0220, unless CKA_SIGN is false. CKA_DECRYPT leads to 0001 and 0240,
    // or with CKA_ID to 0041 and 0200. The map 867F stays in the public directory throughout.
    const struct
    {
        Template object;
        std::string directory;
        std::vector<uint16_t> files;
    } cases[] = {
        {kData, kPublic, {0x0600, 0x867F}},
        {kCertificate, kPublic, {0x0440, 0x867F}},
        {kCertificate.With({{CKA_ID, "no key"}}), kPublic, {0x0440, 0x867F}},
        {rsaPublicKey, kPublic, {0x0081, 0x0140, 0x867F}},
        {kAesKey, kPrivate, {0x00C1, 0x0340}},
        {kEcKey, kPrivate, {0x0021, 0x0260}},
        {kEcKey.With({{CKA_ID, "1"}}), kPrivate, {0x0061, 0x0220}},
        {kEcKey.With({{CKA_ID, "1"}, {CKA_SIGN, false}}), kPrivate, {0x0021, 0x0260}},
        {kEcKey.With({{CKA_DECRYPT, true}}), kPrivate, {0x0001, 0x0240}},
        {kEcKey.With({{CKA_DECRYPT, true}, {CKA_ID, "1"}}), kPrivate, {0x0041, 0x0200}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(&row - cases);
        session->Create(row.object);
        EXPECT_EQ(applet->List(row.directory), row.files);

        RestartLoggedOut();
        session->Login();
        // The value of a private key cannot be used to search for it, so it is left out. The AES
        // key is still found by its value.
        const bool sensitive = row.object.ToList().HasAttributeLong(CKA_CLASS, CKO_PRIVATE_KEY);
        session->Destroy(session->FindOne(sensitive ? row.object.Without(CKA_VALUE) : row.object));
        EXPECT_THAT(applet->List(kPublic), ElementsAre(0x867F));
        EXPECT_THAT(applet->List(kPrivate), IsEmpty());
    }
}

TEST_P(QuarnStorage, TheLowestFreeIdentifierIsTakenUntilTheRangeIsFull)
{
    Handles keys;
    for (int i = 0; i < 30; ++i)
        keys.push_back(session->Create(kEcKey));
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session->Create(kEcKey));

    // The higher place is freed first. The next key must take 0261 and 0022, the numbers of
    // keys[1], and leave 0267 empty.
    session->Destroy(keys[7]);
    session->Destroy(keys[1]);
    session->Create(kEcKey);
    EXPECT_TRUE(applet->Has(kPrivate + "0261") && applet->Has(kPrivate + "0022"));
    EXPECT_FALSE(applet->Has(kPrivate + "0267"));
}

TEST_P(QuarnStorage, KeyFilesGetTheirHeadersAndAccessConditions)
{
    session->Create(kAesKey);
    session->Create(kEcKey);
    session->Create(RsaKeyWithShortExponents());
    // Also checks the access conditions, which are the same for all three keys, and returns the
    // header with the size in bytes.
    const auto describe = [&](const std::string& id) {
        const sim::quarn::File& file = applet->At(kPrivate + id);
        EXPECT_EQ(ToHex(file.access), "000000FF00FF0020002000000020");
        return ToHex(file.header) + " " + std::to_string(file.size);
    };
    EXPECT_EQ(describe("00C1"), "010F110030 16");
    EXPECT_EQ(describe("0021"), "03843000A3 32");
    // The RSA key follows the EC key in the same range of numbers, so it gets 0022 here. Its size
    // of 128 is that of the modulus.
    EXPECT_EQ(describe("0022"), "050C2000A3 128");
    // 0260 describes the EC key and must not contain its private value.
    EXPECT_THAT(Content(kPrivate + "0260"), Not(HasSubstr("E7E7")));
}

TEST_P(QuarnStorage, ShortRsaComponentsArePaddedAndMissingOnesComputed)
{
    const Template key = RsaKeyWithShortExponents();
    const AttributeList parts = key.ToList();
    const auto hex = [&](CK_ATTRIBUTE_TYPE type) { return ToHex(parts.GetAttribute(type)); };

    // The second round lacks the coefficient, and the card must end up with the same parts as in
    // the first.
    for (const Template& given : {key, key.Without(CKA_COEFFICIENT)}) {
        const auto handle = session->Create(given);
        const sim::quarn::KeyParts& stored = applet->At(kPrivate + "0021").key;
        // The 127-byte exponent gets one zero to reach 128. In part 94 the first CRT exponent gets
        // one as well, so that three components of 64 bytes follow each other and can be told
        // apart by position.
        EXPECT_EQ(ToHex(stored.at(0x92)), "00" + hex(CKA_PRIVATE_EXPONENT));
        EXPECT_EQ(ToHex(stored.at(0x93)), hex(CKA_PRIME_1) + hex(CKA_PRIME_2));
        EXPECT_EQ(ToHex(stored.at(0x94)), "00" + hex(CKA_EXPONENT_1) + hex(CKA_EXPONENT_2) + hex(CKA_COEFFICIENT));
        // Frees 0021, where the next round looks for its key.
        session->Destroy(handle);
    }
}

TEST_P(QuarnStorage, ARefusedObjectLeavesTheCardAsItWas)
{
    const Template rsa = RsaKeyWithShortExponents();
    // The point is wrapped in its DER OCTET STRING, 04 41, so it has 67 bytes instead of the 65
    // that start with 04.
    const Template wrappedPoint = kEcKey.Without(CKA_VALUE).With(
        {{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_EC_POINT, Concat({Hex("044104"), Counting(64)})}});
    // Most rows miss a limit narrowly. The primes of 63 and 65 bytes still add up to 128. The
    // identifier of 36 bytes starts with 81, so its top bits take extra characters in the
    // container name, one for every seven bytes: 36 + 6 = 42, over the 40 that fit.
    const std::pair<CK_RV, Template> cases[] = {
        {CKR_KEY_SIZE_RANGE, rsa.With({{CKA_PRIME_1, Bytes(63, 0xC1)}, {CKA_PRIME_2, Bytes(65, 0xC1)}})},
        {CKR_KEY_SIZE_RANGE, rsa.With({{CKA_PRIVATE_EXPONENT, Bytes(129, 0xC1)}})},
        {CKR_KEY_SIZE_RANGE, rsa.With({{CKA_EXPONENT_1, Bytes(65, 0xC1)}})},
        {CKR_KEY_SIZE_RANGE, kEcKey.With({{CKA_VALUE, Bytes(33, 1)}})},
        {CKR_KEY_SIZE_RANGE, wrappedPoint},
        {CKR_TEMPLATE_INCONSISTENT, kAesKey.With({{CKA_KEY_TYPE, CKK_GENERIC_SECRET}})},
        {CKR_TEMPLATE_INCONSISTENT, kData.With({{0x08000003, "no label"}})},
        {CKR_TEMPLATE_INCONSISTENT, kEcKey.With({{CKA_ID, Bytes(41, 'a')}})},
        {CKR_TEMPLATE_INCONSISTENT, kEcKey.With({{CKA_ID, Concat({Hex("81"), Bytes(35, 'a')})}})},
        {CKR_ATTRIBUTE_VALUE_INVALID, kCertificate.With({{CKA_VK_OBJECT_HASH, Bytes(19)}})},
        {CKR_DATA_LEN_RANGE, kData.With({{CKA_VALUE, Bytes(32768)}})},
    };
    const auto before = card->Snapshot();
    for (const auto& row : cases) {
        EXPECT_FAILS(row.first, session->Create(row.second)) << &row - cases;
        EXPECT_TRUE(card->Snapshot() == before) << &row - cases;
    }
}

// A session object never reaches the card, but a key is whole or refused like a token object of its class.
TEST_F(QuarnTest, SessionKeysPassTheChecksOfTheirClassAndNoneOfTheCard)
{
    Start();
    const Session session = Session::AsUser();
    const Template rsa = RsaKeyWithShortExponents();
    const Template broken[] = {
        rsa.With({{CKA_PRIME_1, Bytes(63, 0xC1)}, {CKA_PRIME_2, Bytes(65, 0xC1)}}),
        kEcKey.With({{CKA_VALUE, Bytes(33, 1)}}),
        kEcKey.Without(CKA_VALUE).With(
            {{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_EC_POINT, Concat({Hex("044104"), Counting(64)})}}),
    };
    // The last three break limits of the card only: as token objects they are refused in
    // ARefusedObjectLeavesTheCardAsItWas. In memory they must be accepted.
    const Template whole[] = {
        rsa,
        kEcKey.With({{CKA_ID, Bytes(41, 'a')}}),
        kAesKey.With({{CKA_KEY_TYPE, CKK_GENERIC_SECRET}}),
        kData.With({{CKA_VALUE, Bytes(32768)}, {0x08000003, "no label"}}),
    };
    card->ClearCommands();
    for (const Template& key : broken)
        EXPECT_FAILS(CKR_KEY_SIZE_RANGE, session.Create(key.With({{CKA_TOKEN, false}}))) << &key - broken;
    for (const Template& object : whole)
        session.Create(object.With({{CKA_TOKEN, false}}));
    EXPECT_EQ(card->CountCommands(), 0U);
}

TEST_P(QuarnStorage, ACreationThatFailsAtAnyCommandLeavesNoObject)
{
    // The identifier makes the creation write a container record too, so that undoing it is
    // covered along with the files.
    const Template key = kEcKey.With({{CKA_ID, "1"}});
    for (size_t n = 1;; ++n) {
        AnswerInstead(std::nullopt, 0x6501, n);
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        const CK_RV rv = RvOf([&] { handle = session->Create(key); });
        // An answer that can still be cancelled was not used, so the creation ended before its
        // n-th command and the loop is done. Cancelling must come before the steps below, or they
        // would receive the refusal themselves.
        const bool reached = !CancelAnswer();
        // A failure while the PIN is presented again may end the login.
        if (session->State() != CKS_RW_USER_FUNCTIONS)
            session->Login();

        // A creation may succeed although a command was refused. It must then be complete, and it
        // is destroyed so that the next round starts from an empty directory.
        if (rv == CKR_OK) {
            EXPECT_THAT(applet->List(kPrivate), ElementsAre(0x0061, 0x0220)) << n;
            session->Destroy(handle);
        }
        ASSERT_THAT(applet->List(kPrivate), IsEmpty()) << n;
        ASSERT_EQ(Records(), std::vector(5, freeRecord)) << n;
        if (!reached)
            break;
    }
}

TEST_P(QuarnStorage, AnUnreadableFileHidesNoOtherObject)
{
    for (int i = 0; i < 5; ++i)
        session->Create(kData.With({{CKA_COMPRESSED, true}, {CKA_LABEL, std::to_string(i)}}));
    RestartLoggedOut();
    // Four kinds of damage: an empty file, one cut by a byte, one of zeros, and a changed byte in
    // a compressed value. This comes after the restart, so the files are not answered from earlier
    // reads. Only the fifth object, "4", may be found.
    applet->At(kPublic + "0600").data.clear();
    applet->At(kPublic + "0601").data.pop_back();
    std::ranges::fill(applet->At(kPublic + "0602").data, 0);
    applet->At(kPublic + "0603").data.at(104) ^= 0xFF; // in the compressed value

    const LogCapture log;
    EXPECT_EQ(session->GetText(session->FindOne({}), CKA_LABEL), "4");
    EXPECT_THAT(log.Text(), HasSubstr("Skipping unreadable object 3F00300030010603"));

    // A broken transmission says nothing about the file, so the whole search must fail instead of
    // leaving an object out. The class byte is 00 on the plain link and 0C under secure messaging.
    card->FailAt(1, sim::fault::TransmitFailure(), Hex(m_Agreement == sim::quarn::Agreement::None ? "00B0" : "0CB0"));
    EXPECT_FAILS(CKR_FUNCTION_FAILED, session->Find());
}

TEST_P(QuarnStorage, AKeyThatWasNeverGeneratedCanBeDestroyed)
{
    session->Create(kEcKey);
    // The key file stays, but holds no key parts.
    applet->At(kPrivate + "0021").key.clear();
    RestartLoggedOut();
    session->Login();
    session->Destroy(session->FindOne({}));
    EXPECT_THAT(applet->List(kPrivate), IsEmpty());
}

TEST_P(QuarnStorage, PrivateFilesAreSkippedOnlyWhileTheUserIsLoggedOut)
{
    session->Create(kData);
    session->Create(kAesKey);
    session->Logout();
    EXPECT_EQ(session->Find().size(), 1u);
    // The security officer sees no more than someone logged out: the private directory is open to
    // the user alone.
    session->Login(CKU_SO, kSoPin);
    EXPECT_EQ(session->Find().size(), 1u);
    session->Logout();

    session->Login();
    const Handles both = session->Find();
    EXPECT_EQ(both.size(), 2u);
    // The card forgets the PIN while the session still counts as logged in, so the search has to
    // present it again and return the same handles.
    card->Reset();
    EXPECT_EQ(session->Find(), both);
    // 6982 means that the security status is not satisfied. With the user logged in, it is an
    // error of the search and no reason to skip the file.
    AnswerInstead(kReadBinary, 0x6982, 2);
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session->Find());
}

TEST_P(QuarnStorage, AFileIsReadAgainOnlyWhenItsStampHasChanged)
{
    const auto object = session->Create(kData.With({{CKA_LABEL, "a"}}));
    // Changes the label behind the session's back and leaves the stamp alone, so the search still
    // goes by the content read before.
    auto& file = applet->At(kPublic + "0600").data;
    *std::ranges::find(file, 'a') = 'b';
    EXPECT_THAT(session->Find({{CKA_LABEL, "a"}}), ElementsAre(object));

    // The stamp is the last four bytes. Once it differs the file is read again, and the object
    // keeps its handle.
    std::fill(file.end() - 4, file.end(), 0);
    EXPECT_THAT(session->Find({{CKA_LABEL, "b"}}), ElementsAre(object));
    RestartLoggedOut();
    EXPECT_EQ(session->Find({{CKA_LABEL, "b"}}).size(), 1u);

    // An object whose file has gone must disappear from the search, too.
    applet->files.erase(sim::FromHex(kPublic + "0600"));
    EXPECT_THAT(session->Find(), IsEmpty());
}

TEST_P(QuarnStorage, AStoredKeyUnderTheOldNameOfSecp192k1StillSigns)
{
    const Bytes curve = Hex("06052B8104001F");
    session->Create(kEcKey.With({{CKA_EC_PARAMS, curve}, {CKA_VALUE, Counting(24)}}));
    auto& file = applet->At(kPrivate + "0260").data;
    // Index 6 is the last byte of the curve's identifier. The stored file now says 19, while the
    // search below still asks for 1F.
    std::search(file.begin(), file.end(), curve.begin(), curve.end())[6] = 0x19;

    RestartLoggedOut();
    session->Login();
    // The card returns an empty public key, so this answer cannot tell which curve it is. The
    // signature has 48 bytes, twice the 24 of the curve.
    AnswerInstead(kReadPublicKey, sim::FromHex("7F49 00"));
    EXPECT_EQ(session->Sign(CKM_ECDSA, session->FindOne({{CKA_EC_PARAMS, curve}}), Counting(20)).size(), 48u);
}

TEST_P(QuarnStorage, KeysAndPrivateContentsStayOutOfTheLog)
{
    const LogCapture log;
    const auto data = session->Create(kData.With({{CKA_PRIVATE, true}, {CKA_VALUE, Bytes(8, 0xE7)}}));
    session->Set(data, {{CKA_LABEL, "again"}});
    session->Create(kAesKey.With({{CKA_PRIVATE, false}}));
    session->Create(kEcKey);
    RestartLoggedOut();
    session->Login();
    EXPECT_EQ(session->Find().size(), 3u);
    // Proves that card answers were logged, so that the check below means something. Three E7 in a
    // row are asked for, since a single one may turn up by chance.
    EXPECT_THAT(log.Text(), HasSubstr("R-APDU"));
    EXPECT_THAT(log.Text(), Not(testing::ContainsRegex("E7 ?E7 ?E7")));
}

TEST_P(QuarnStorage, ContainerNamesAreMadeFromTheIdentifier)
{
    CreateKey(Text("123"));
    CreateKey(Hex("00 5C 80 DC"));
    CreateKey(Hex("81 02 03 04 05 06 07 08 FF"));
    CreateKey(Bytes(40, 'a'));

    std::string full;
    for (int i = 0; i < 40; ++i)
        full += "6100";
    // Names are UTF-16, low byte first. In the second, 00 becomes 01 and 5C becomes 5B, also where
    // 80 and DC have lost their top bit. In the third, the top bits follow as extra characters,
    // seven to each: 81 gives the 40 and FF the 20. The length field counts identifier bytes, 9
    // there, not the 11 characters. The newest key has 03 in front, which marks the default
    // container.
    EXPECT_THAT(Records(), ElementsAre(Record("3100 3200 3300", "01 00 0000 0001 0300 0000"),
                                       Record("0100 5B00 0100 5B00", "01 00 0000 0001 0400 0000"),
                                       Record("0100 0200 0300 0400 0500 0600 0700 0800 7F00 4000 2000",
                                              "01 00 0000 0001 0900 8000"),
                                       Record(full, "03 00 0000 0001 2800 0000"), freeRecord));

    // With the identifier of a key on the card, the certificate goes to 8400, where one without a
    // matching key gets 0440. The digits in a file's name repeat the low byte of its number.
    session->Create(kCertificate.With({{CKA_ID, "123"}}));
    EXPECT_EQ(AsText(applet->At(kPublic + "8400").name), "kxc00");
    EXPECT_EQ(AsText(applet->At(kPrivate + "0221").name), "kxs21");
}

TEST_P(QuarnStorage, TheMapGrowsToThirtyRecordsAndShrinksToFive)
{
    Handles keys;
    for (uint8_t id = 1; id <= 30; ++id)
        keys.push_back(CreateKey(Bytes{id}));
    // A decryption key uses other file numbers than the thirty signing keys, so it is the full map
    // that refuses it.
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session->Create(kEcKey.With({{CKA_ID, "31"}, {CKA_DECRYPT, true}})));

    // The four keys that remain were in the last records. A map of five with a free record in
    // front means that they were moved up and not cut off.
    for (size_t i = 0; i < 26; ++i)
        session->Destroy(keys[i]);
    ASSERT_EQ(Records().size(), 5u);
    EXPECT_EQ(Records().front(), freeRecord);

    // The free record is used again, and is the only default container.
    CreateKey(Text("a"));
    EXPECT_EQ(Records().front(), Record("6100", "03 00 0000 0001 0100 0000"));
    // 1E is 30, the last key of the loop. It was the default until the new key took that over, so
    // its flag is back to 01.
    EXPECT_EQ(Records().back(), Record("1E00", "01 00 0000 0001 0100 0000"));
}

TEST_P(QuarnStorage, ContainersOfOtherProcessesSurviveOurChanges)
{
    // Writes a record straight into the map file, as another process would, without the session
    // knowing.
    const auto addForeignRecord = [&](size_t index, const std::string& name) {
        const std::string record = Record(name, "01 00 0000 0004 0100 0000");
        std::ranges::copy(Hex(record), applet->At(kMap).data.begin() + kRecordsOffset + index * kRecordSize);
        return record;
    };
    const std::string first = addForeignRecord(0, "7800");
    // The identifier "x" is the name of the foreign container, 7800, so the certificate counts as
    // belonging to it and goes to 8400.
    session->Create(kCertificate.With({{CKA_ID, "x"}}));
    EXPECT_TRUE(applet->Has(kPublic + "8400"));

    const std::string second = addForeignRecord(1, "7900");
    const auto key = CreateKey(Text("a"));
    const std::string third = addForeignRecord(3, "7A00");
    // Our key had taken index 2, after the two foreign records. Destroying it must free that
    // record in place, without moving the third foreign one from index 3.
    session->Destroy(key);
    EXPECT_THAT(Records(), ElementsAre(first, second, freeRecord, third, freeRecord));
}

TEST_P(QuarnStorage, ADamagedMapIsStartedAnew)
{
    // The records start at 164, so 36 bytes of them remain, less than one record. Creating a key
    // must write a new map of five records and not fail.
    applet->At(kMap).data.resize(200);
    CreateKey(Text("a"));
    EXPECT_THAT(Records(), ElementsAre(Record("6100", "03 00 0000 0001 0100 0000"), freeRecord, freeRecord, freeRecord,
                                       freeRecord));
}

} // namespace
} // namespace vk::test
