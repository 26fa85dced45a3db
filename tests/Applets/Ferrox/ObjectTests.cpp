/*
 * Checks how objects made, searched, changed and destroyed through a session end up on the
 * simulated card, and how card contents come back as attributes. Tests act through the session and
 * then look at the other side: the applet's objects, the commands sent or a snapshot of the card.
 * Where a value must be read from the card and not remembered, Reopen comes between writing and
 * reading. Faults are set on the applet or on the nth matching command to see what a refused, cut
 * off or malformed exchange leaves behind.
 */
#include "FerroxTest.h"

#include <zlib.h>

namespace vk::test {
namespace {

using Stored = sim::fx1::Attributes;
using sim::FromHex;
using testing::ElementsAre;
using testing::SizeIs;

const Template kAnyData{{CKA_CLASS, CKO_DATA}};

// Describes an object to be put straight into the applet, past the module. The values are raw card
// bytes, so numbers must be given as four bytes, low byte first.
sim::fx1::Object OnCard(Stored attributes)
{
    return {.attributes = std::move(attributes)};
}

// CK_ULONG differs in size and byte order between platforms, so the expected values are spelled
// out as bytes: each number takes four, low byte first, and CKO_CERTIFICATE (1) becomes 01000000.
TEST_P(FerroxOnEither, CardHoldsTheSameBytesOnEveryPlatform)
{
    session.Create({{CKA_CLASS, CKO_CERTIFICATE},
                    {CKA_TOKEN, true},
                    {CKA_CERTIFICATE_TYPE, CKC_X_509},
                    {CKA_CERTIFICATE_CATEGORY, 2},
                    {CKA_SUBJECT, "S"},
                    {CKA_VALUE, Counting(450)}});
    session.Create(PublicKey(Counting(64), OID::kGostR3410CryptoProXchB).With({{CKA_TOKEN, true}}));
    session.GenerateKeyPair(
        CKM_GOSTR3410_KEY_PAIR_GEN,
        PublicHalf(OID::kGostR3410CryptoProXchA).With({{CKA_GOST28147_PARAMS, OID::kGost28147CryptoProB}}),
        PrivateHalf().With({{CKA_UNWRAP, false}, {CKA_ID, "id"}}));

    EXPECT_EQ(applet.objects.at(1).type, sim::fx1::ObjectType::Certificate);
    EXPECT_EQ(applet.objects.at(1).attributes, (Stored{{0x000, FromHex("01000000")},
                                                       {0x001, {1}},
                                                       {0x011, sim::Copy(Counting(450))},
                                                       {0x080, FromHex("00000000")},
                                                       {0x087, FromHex("02000000")},
                                                       {0x101, {'S'}}}));
    // Each 32-byte half of the public key is stored reversed: the bytes 0 to 63 go in as 31 down
    // to 0, then 63 down to 32. CKA_LOCAL (0x163) is 0 because the key was imported. The XchB
    // curve, ending in 2401, is accompanied by its equal, ending in 2303, under 0xC4321001.
    EXPECT_EQ(applet.objects.at(2).attributes,
              (Stored{{0x000, FromHex("02000000")},
                      {0x001, {1}},
                      {0x011, sim::Join(Reversed(Counting(32)), Reversed(Counting(32, 32)))},
                      {0x100, FromHex("30000000")},
                      {0x10A, {1}},
                      {0x163, {0}},
                      {0x250, FromHex("06072A850302022401")},
                      {0x251, FromHex("06072A850302021E01")},
                      {0xC4321001, FromHex("06072A850302022303")}}));
    // This object of the pair joins the curve from the public template with the CKA_ID from the
    // private one. Its CKA_UNWRAP (0x107) is 1 although the private template asks for false, yet
    // the search at the end must still find the private key by CKA_UNWRAP false.
    EXPECT_THAT(applet.objects.at(3).attributes,
                testing::IsSupersetOf(Stored{{0x100, FromHex("30000000")},
                                             {0x102, {'i', 'd'}},
                                             {0x107, {1}},
                                             {0x163, {1}},
                                             {0x250, FromHex("06072A850302022400")},
                                             {0x251, FromHex("06072A850302021E01")},
                                             {0x252, FromHex("06072A850302021F02")},
                                             {0x7575, {0}},
                                             {0xC4321001, FromHex("06072A850302022301")}}));

    Reopen();
    EXPECT_EQ(session.Get(session.FindOne({{CKA_CERTIFICATE_CATEGORY, 2}}), CKA_VALUE), Counting(450));
    const CK_OBJECT_HANDLE imported = session.FindOne({{CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProXchB}});
    EXPECT_EQ(session.Get(imported, CKA_VALUE), Counting(64));
    EXPECT_FAILS(CKR_ATTRIBUTE_TYPE_INVALID, session.Get(imported, CKA_TK26_GOSTR3410_PARAMS));
    session.FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_UNWRAP, false}, {CKA_VALUE_LEN, 32}});
}

TEST_F(Ferrox, KeysOfOtherSoftwareGetTheirTypeAndCurve)
{
    // There is no CKA_GOSTR3410_PARAMS (0x250) and no key type here, so the curve that the search
    // finds has to come from 0xC4321001.
    applet.Add(OnCard({{0, FromHex("03000000")}, {1, {1}}, {0xC4321001, FromHex("06072A850302022302")}}));
    // A secret key with nothing but its class and token flag must be reported as CKK_GOST28147.
    applet.Add(OnCard({{0, FromHex("04000000")}, {1, {1}}}));
    session.FindOne({{CKA_KEY_TYPE, CKK_GOSTR3410}, {CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProB}});
    session.FindOne({{CKA_KEY_TYPE, CKK_GOST28147}, {CKA_CLASS, CKO_SECRET_KEY}});
}

TEST_P(FerroxOnEither, CompressedValueIsAZlibStream)
{
    const Bytes value(5000, 'v');
    session.Create(Data(value).With({{CKA_COMPRESSED, true}}));

    const sim::Bytes& stream = applet.objects.at(1).attributes.at(CKA_VALUE);
    // The buffer is exactly as long as the value, so a stream that unpacks to more makes
    // uncompress fail, and one that unpacks to less shows in the comparison.
    Bytes plain(value.size());
    uLongf size = Len(plain);
    ASSERT_EQ(uncompress(plain.data(), &size, stream.data(), Len(stream)), Z_OK);
    EXPECT_EQ(plain, value);
    Reopen();
    EXPECT_EQ(session.Get(session.FindOne(kAnyData), CKA_VALUE), value);

    // Earlier versions emptied a compressed value by writing nothing beside the flag; that still reads as empty.
    applet.Add(OnCard({{CKA_CLASS, FromHex("00000000")}, {CKA_LABEL, {'e'}}, {CKA_VALUE, {}}, {CKA_COMPRESSED, {1}}}));
    EXPECT_EQ(session.Get(session.FindOne({{CKA_LABEL, "e"}}), CKA_VALUE), Bytes());
}

TEST_P(FerroxOnEither, SearchFollowsTheCard)
{
    const CK_OBJECT_HANDLE changed = session.Create(Data(digest, "changed"));
    const CK_OBJECT_HANDLE deleted = session.Create(Data(digest, "deleted"));
    session.Create(Data(digest, "private").With({{CKA_PRIVATE, true}}));
    // Changes the card behind the module's back: the first object gets another label and the
    // second disappears. The handle of the first must stay valid and show the new label, while
    // that of the second must be refused.
    applet.objects.at(1).attributes[CKA_LABEL] = {'x'};
    applet.objects.erase(2);
    session.Logout();

    // The private object is still on the card, but after Logout the search must not show it.
    EXPECT_THAT(session.Find(kAnyData), ElementsAre(changed));
    EXPECT_EQ(session.GetText(changed, CKA_LABEL), "x");
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, session.Get(deleted, CKA_LABEL));

    applet.faults.listsEverything = true;
    session.Login();
    session.Destroy(session.FindOne({{CKA_LABEL, "private"}}));
    // Of the three objects created, one was erased directly and one destroyed through the session.
    EXPECT_THAT(applet.objects, SizeIs(1));
}

TEST_F(Ferrox, ElevenDomainParametersAreAlwaysThere)
{
    session.Find();
    std::vector<std::string> found;
    for (const CK_OBJECT_HANDLE object : session.Find({{CKA_CLASS, CKO_DOMAIN_PARAMETERS}, {CKA_TOKEN, true}})) {
        const std::string oid = ToHex(session.Get(object, CKA_OBJECT_ID));
        EXPECT_THAT(oid, testing::StartsWith("06072A85030202"));
        // The first 14 digits are the seven bytes shared by all these identifiers, so only the
        // last two bytes are kept. Key type 48 with 06072A850302022301 gives "48:2301".
        found.push_back(std::to_string(session.GetLong(object, CKA_KEY_TYPE)) + ":" + oid.substr(14));
    }
    // ElementsAre also fixes the order, so a change in the order of the built-in objects fails
    // here.
    EXPECT_THAT(found, ElementsAre("48:2301", "48:2302", "48:2303", "48:2400", "48:2401", "49:1E01", "50:1F00",
                                   "50:1F01", "50:1F02", "50:1F03", "50:1F04"));
}

TEST_P(FerroxOnEither, EmptiedAttributeStaysEmpty)
{
    const CK_OBJECT_HANDLE object = session.Create(Data(digest));
    const Template emptied{{CKA_LABEL, ""}, {CKA_VALUE, ""}};
    // With this fault the card turns down an empty value, and the refusal must reach the caller
    // instead of passing for success.
    applet.faults.refusesEmptyValues = true;
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, session.Set(object, emptied));
    session.Set(object, {{CKA_APPLICATION, ""}}); // has no value to lose, so is not written

    applet.faults.refusesEmptyValues = false;
    session.Set(object, emptied);
    Reopen();
    // Searching by the empty values after the restart proves that both attributes are still there
    // and empty, as read from the card.
    session.FindOne(emptied);
}

// Each write is one more that the card may refuse, and that must then be undone.
TEST_P(FerroxOnEither, ChangeWritesOnlyWhatItChanges)
{
    const CK_OBJECT_HANDLE object = session.Create(Data(digest, "old"));
    card.ClearCommands();
    // CKA_VALUE is given the digest that it already holds, so the label alone has to be written.
    session.Set(object, {{CKA_LABEL, "new"}, {CKA_VALUE, digest}});
    const std::vector<Bytes> writes = Sent(kWriteAttribute);
    ASSERT_THAT(writes, SizeIs(1));
    // A short command has four header bytes, one length byte and two bytes of object number, which
    // puts the low byte of the attribute type at index 7.
    EXPECT_EQ(writes[0].at(7), CKA_LABEL);
}

// Over T=0 a value longer than 200 bytes is split into pieces of up to 200. The top byte of the
// attribute type then carries 0x80 plus the piece number, which leaves room for 128 pieces, or
// 25600 bytes.
TEST_F(FerroxOnT0, LongValuesGoInNumberedPieces)
{
    const auto valueWrites = [&](size_t size) {
        card.ClearCommands();
        session.Destroy(session.Create(Data(Counting(size))));
        std::vector<std::string> typeAndLength;
        for (const Bytes& command : Sent(kWriteAttribute)) {
            // Six bytes from index 7 are the type, low byte first, and the length, high byte
            // first. Thus 1100008000C8 is piece 0 of CKA_VALUE with 200 bytes.
            if (command.at(7) == CKA_VALUE)
                typeAndLength.push_back(ToHex(ByteView(command).subspan(7, 6)));
        }
        return typeAndLength;
    };
    EXPECT_THAT(valueWrites(200), ElementsAre("1100000000C8"));
    // 201 bytes make piece 0 with 200 bytes (80, 00C8) and piece 1 with a single byte (81, 0001).
    EXPECT_THAT(valueWrites(201), ElementsAre("1100008000C8", "110000810001"));
    // 25600 bytes fill 128 pieces. The last has number 127, and 0x80 + 0x7F gives FF.
    EXPECT_EQ(valueWrites(25600).back(), "110000FF00C8");

    const CK_OBJECT_HANDLE object = session.Create(Data(digest));
    const sim::Bytes before = card.Snapshot();
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, session.Create(Data(Counting(25601))));
    // The label alone would fit, but the whole change must be refused before it is written; the
    // snapshot below would show a new label.
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, session.Set(object, {{CKA_LABEL, "new"}, {CKA_VALUE, Counting(25601)}}));
    // The top byte of this type has no room for a piece number.
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, session.Create(Data(digest).With({{CKA_VENDOR_DEFINED | 2, Counting(201)}})));
    EXPECT_EQ(card.Snapshot(), before);

    session.GenerateKeyPair(CKM_GOSTR3410_KEY_PAIR_GEN, PublicHalf(),
                            PrivateHalf().With({{CKA_SUBJECT, Counting(300)}}));
    Reopen();
    // The 300 bytes take more than one piece, so finding them by value shows that the pieces are
    // joined again in order.
    session.FindOne({{CKA_SUBJECT, Counting(300)}});
}

TEST_F(Ferrox, LongValueGoesInOneCommandOnT1)
{
    session.Create(Data(Counting(40000)));
    // The extended length 9C48 is 40008: two bytes of object number, four of type, two of length
    // and the 40000 (9C40) of the value. No type byte is used for numbering, so the T=0 limit of
    // 25600 does not apply.
    EXPECT_EQ(card.CountCommands(Hex("80 13 30 00 00 9C48 0001 11000000 9C40")), 1u);
    Reopen();
    EXPECT_EQ(session.Get(session.FindOne(kAnyData), CKA_VALUE), Counting(40000));
}

TEST_F(Ferrox, ReserveOfMemoryIsLeftFree)
{
    const KeyHandles keys = NewPair();
    const Bytes peer = session.Get(keys.publicKey, CKA_VALUE);
    const CK_OBJECT_HANDLE object = session.Create(Data(Counting(100)));

    // Beside the reserve: the overhead, 32 bytes for each attribute, and the values.
    const std::pair<size_t, std::function<void()>> needs[] = {
        {94 + 4 * 32 + 41, [&] { session.Create(Data(digest)); }},
        {126 + 9 * 32 + 102,
         [&] {
             // Nine attributes are stored for an imported key, with values of 102 bytes in total:
             // 64 for the key, three identifiers of 9, two numbers of 4 and three flags of 1.
             session.Create(PublicKey(peer).With({{CKA_TOKEN, true}}));
         }},
        {820 + 2 * (9 * 32 + 39), [&] { NewPair(); }},
        {284 + 4 * 32 + 10,
         [&] {
             session.Derive(Agreement(peer, Counting(8)), keys.privateKey, {{CKA_TOKEN, true}});
         }},
        {820, [&] { token.Control(VK_CTRL_INIT_FX1_PRNG); }},
        {50,
         [&] {
             // The value grows from 100 to 150 bytes, and only the 50 extra bytes count.
             session.Set(object, {{CKA_VALUE, Counting(150)}});
         }},
    };
    // Each need is tried one byte short and then met exactly. The first is 94 + 128 + 41 = 263, so
    // 3462 free bytes must fail and 3463 must do. EXPECT_FAILS with CKR_OK means success.
    for (const auto& need : needs) {
        applet.SetFreeMemory(3200 + need.first - 1);
        EXPECT_FAILS(CKR_DEVICE_MEMORY, need.second()) << need.first;
        applet.SetFreeMemory(3200 + need.first);
        EXPECT_FAILS(CKR_OK, need.second()) << need.first;
    }
}

TEST_F(Ferrox, UnsuitableTemplatesNeverReachTheCard)
{
    const auto generate = [&](const Template& publicKey, const Template& privateKey) {
        session.GenerateKeyPair(CKM_GOSTR3410_KEY_PAIR_GEN, publicKey, privateKey);
    };
    // The login of the fixture has already sent commands, so they are cleared for the count of
    // zero at the end to mean something.
    card.ClearCommands();
    // The identifier belongs to a cipher parameter set and not to a curve.
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, generate(PublicHalf(OID::kGost28147Test), PrivateHalf()));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, generate(PublicHalf(), PrivateHalf().Without(CKA_PRIVATE)));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT,
                 generate(PublicHalf().Without(CKA_TOKEN), PrivateHalf().Without(CKA_TOKEN)));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT,
                 session.Create(Data(digest).With({{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_AES}})));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, session.Create({{CKA_CLASS, CKO_PUBLIC_KEY},
                                                            {CKA_TOKEN, true},
                                                            {CKA_KEY_TYPE, CKK_RSA},
                                                            {CKA_MODULUS, Counting(128, 0x80)},
                                                            {CKA_PUBLIC_EXPONENT, Hex("010001")}}));
    EXPECT_EQ(card.CountCommands(), 0u);
}

TEST_P(FerroxOnEither, FailureAtAnyCommandLeavesNothingBehind)
{
    const KeyHandles keys = NewPair();
    const Bytes peer = session.Get(keys.publicKey, CKA_VALUE);
    const std::function<void()> makers[] = {
        [&] { session.Create(Data(Counting(450))); },
        [&] { NewPair(); },
        [&] {
            session.Derive(Agreement(peer, Counting(8), CKD_CPDIVERSIFY_KDF), keys.privateKey, {{CKA_TOKEN, true}});
        },
    };
    for (const auto& make : makers) {
        card.ClearCommands();
        make();
        // A clean run tells how many commands there are to fail. The snapshot is taken after it,
        // so it includes what that run made.
        const size_t commands = card.CountCommands(Hex("80"));
        const sim::Bytes before = card.Snapshot();
        for (size_t n = 1; n <= commands; ++n) {
            card.FailAt(n, sim::fault::Status(0x6D30), Hex("80"));
            EXPECT_FAILS(CKR_DEVICE_ERROR, make()) << n;
            // Stops at the first difference, since anything left behind would also spoil the
            // comparisons for each later n.
            ASSERT_EQ(card.Snapshot(), before) << n;
        }
    }
}

TEST_F(Ferrox, CardPulledWhileCreatingStaysUsable)
{
    session.Create(Data(digest, "kept"));
    // A data object from this template has four attributes, and the card vanishes just before each
    // of their writes in turn.
    for (size_t write = 1; write <= 4; ++write) {
        card.FailAt(write, sim::fault::VanishBefore(), kWriteAttribute);
        EXPECT_NE(RvOf([&] { session.Create(Data(digest)); }), CKR_OK);
        Settle();
        // The fixture's card is owned elsewhere, so the pointer gets a deleter that does nothing;
        // a normal one would delete the card a second time.
        Insert(std::shared_ptr<sim::Card>(&card, [](sim::Card*) {}));
        session = Session::AsUser();

        const Handles found = session.Find(kAnyData);
        // Before the first write nothing on the card counts as a data object. Later the half-made
        // object does, and it must be possible to destroy it, which also leaves the next round
        // with "kept" alone.
        ASSERT_THAT(found, SizeIs(write == 1 ? 1 : 2));
        EXPECT_EQ(session.GetText(found.front(), CKA_LABEL), "kept");
        if (write > 1)
            session.Destroy(found.back());
        EXPECT_THAT(session.Find(kAnyData), SizeIs(1));
    }
}

TEST_P(FerroxOnEither, MalformedAnswersFailTheSearch)
{
    struct Case
    {
        const char* command;
        const char* answer;
        CK_RV result;
    };
    // The two protocols read objects with different commands, so each has its own rows. In the
    // last row here the answer announces three bytes and carries two.
    const std::vector<Case> onT0{
        {"80 12 10", "00 00", CKR_DEVICE_ERROR},
        {"80 13 10", "00 0002 00000000", CKR_DEVICE_ERROR},
        {"80 13 20", "0001 00000000 00", CKR_ATTRIBUTE_VALUE_INVALID},
        {"80 13 20", "0001 00000000 0003 0000", CKR_ATTRIBUTE_VALUE_INVALID},
    };
    // Some rows break the framing, such as a length of 5 followed by two bytes. Others are framed
    // properly but have unusable content, such as a CKA_CLASS of two bytes instead of four.
    const std::vector<Case> onT1{
        {"80 11 10", "00 0002 0005 00", CKR_DEVICE_ERROR},
        {"80 13 40", "00000003 0005 4142", CKR_FUNCTION_FAILED},
        {"80 13 40", "00000003 0002 4142", CKR_ATTRIBUTE_TYPE_INVALID},
        {"80 13 40", "00000000 0002 0000", CKR_GENERAL_ERROR},
    };
    const CK_OBJECT_HANDLE object = session.Create(Data(digest));
    for (const Case& row : GetParam() == sim::Protocol::T0 ? onT0 : onT1) {
        card.FailAt(1, Answers(Hex(row.answer)), Hex(row.command));
        EXPECT_FAILS(row.result, session.Find()) << row.answer;
        // A failed search must not harm what follows: the object's handle still works and its
        // value is intact.
        EXPECT_EQ(session.Get(object, CKA_VALUE), digest);
    }
}

} // namespace
} // namespace vk::test
