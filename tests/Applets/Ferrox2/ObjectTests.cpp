/*
 * Checks how objects are kept as files on the card, by changing them through the session and
 * looking into the simulated applet, or by planting files there for the module to find. An object
 * file is a six-byte header, records of a four-byte type, a two-byte length and a value, with
 * little-endian numbers, and a closing four-byte revision. The module goes by the revision to tell
 * whether a file has changed, so tests that need a fresh reading call StartOver. Counted commands
 * and injected faults show which steps an update takes and what a failure leaves behind.
 */
#include "Applets/Ferrox2/Fx2Test.h"

#include <zlib.h>

namespace vk::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class Fx2Objects : public Fx2Test
{
public:
    Fx2Objects() { session.Login(); }

    Bytes File(uint16_t id) const { return ToBytes(applet.files.at(id).data); }
    Handles FindData() const { return session.Find({{CKA_CLASS, CKO_DATA}}); }
};

TEST_F(Fx2Objects, FilesHoldTheSameBytesOnEveryPlatform)
{
    const CK_OBJECT_HANDLE data = session.Create(Data("ab", "C0 FF EE"_hex).With({{CKA_PRIVATE, true}}));
    // The change raises the revision from 1 to 2, which is why the file ends in 02000000.
    session.Set(data, {{CKA_LABEL, "xyz"}});
    EXPECT_EQ(File(1), Hex("41544144 00 00  00000000 0400 00000000  01000000 0100 01  02000000 0100 01"
                           "03000000 0300 78797A  11000000 0300 C0FFEE  02000000"));
    EXPECT_EQ(applet.files.at(1).access, 0x126);

    // The file of an imported key has no value.
    Import(SecretKey(Counting(32)));
    EXPECT_EQ(File(2), Hex("41544144 02 01  00000000 0400 04000000  01000000 0100 01  00010000 0400 32000000"
                           "03010000 0100 01  08010000 0100 01  0A010000 0100 01  62010000 0100 00  63010000 0100 00"
                           "64010000 0100 01  65010000 0100 01  52020000 0900 06072A850302021F01  01000000"));
    EXPECT_EQ(applet.files.at(2).access, 0x1B6);
    // The secret went to the card's key store instead, under the number 1 that the file's header
    // carries in its last byte.
    EXPECT_EQ(ToBytes(applet.keys.at(1).secret), Counting(32));

    session.GenerateKeyPair(CKM_GOSTR3410_KEY_PAIR_GEN,
                            {{CKA_TOKEN, true},
                             {CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProXchA},
                             {CKA_GOSTR3411_PARAMS, OID::kGostR3411_2012_256}},
                            {{CKA_TOKEN, true}, {CKA_PRIVATE, true}});
    const Bytes parameters = Hex("50020000 0900 06072A850302022400  51020000 0A00 06082A85030701010202  01000000");
    // Both halves carry key number 2 in the header, as they share one key on the card. The public
    // file also holds the point, 0x40 = 64 bytes, with its halves reversed.
    EXPECT_EQ(File(3), Concat({Hex("41544144 03 02  00000000 0400 02000000  01000000 0100 01  02000000 0100 00"
                                   "11000000 4000"),
                               sim::gost::ReverseHalves(applet.keys.at(2).point),
                               Hex("00010000 0400 30000000  63010000 0100 01"), parameters}));
    EXPECT_EQ(File(4), Concat({Hex("41544144 03 02  00000000 0400 03000000  01000000 0100 01  02000000 0100 01"
                                   "00010000 0400 30000000  03010000 0100 01  62010000 0100 00  63010000 0100 01"
                                   "64010000 0100 01  65010000 0100 01"),
                               parameters}));
    EXPECT_EQ(applet.files.at(3).access, 0x1BF);
    // The digest parameter decides the edition: nothing else in the request says 2012.
    EXPECT_EQ(applet.keys.at(2).edition, sim::gost::Edition::R2012);
}

TEST_F(Fx2Objects, AnotherApplicationFindsWhatItMayRead)
{
    session.Create(Data("public", Counting(500)));
    session.Create(Data("private").With({{CKA_PRIVATE, true}}));
    const Bytes text(5000, 'a');
    session.Create(Data("packed", text).With({{CKA_COMPRESSED, true}}));

    // The stream follows the records of class, token and label, and the header of its own.
    const Bytes file = File(3);
    // 6 bytes of header, 10 for the class (4 + 2 + 4), 7 for the token flag, 12 for the six-letter
    // label and 6 before the value put the stream at offset 41. Decompression stops at the
    // stream's own end, so the bytes after it do not matter.
    const ByteView stream = ByteView(file).subspan(6 + 10 + 7 + 12 + 6);
    Bytes unpacked(text.size());
    auto size = static_cast<uLongf>(unpacked.size());
    EXPECT_EQ(uncompress(unpacked.data(), &size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
    EXPECT_EQ(unpacked, text);

    StartOver();
    EXPECT_EQ(FindData().size(), 3U);
    EXPECT_EQ(session.Get(session.FindOne({{CKA_LABEL, "public"}}), CKA_VALUE), Counting(500));
    EXPECT_EQ(session.Get(session.FindOne({{CKA_LABEL, "packed"}}), CKA_VALUE), text);
    session.Logout();
    EXPECT_EQ(FindData().size(), 2U);
}

// Earlier versions emptied a compressed value by writing an empty record beside the flag. Such a file still reads,
// and takes a value again, compressed.
TEST_F(Fx2Objects, EmptyValueBesideTheCompressedFlagReadsAsEmpty)
{
    applet.files[1] = {.data = sim::FromHex("41544144 00 00  00000000 0400 00000000  01000000 0100 01  11000000 0000"
                                            "00C00000 0100 01  01000000")};
    const CK_OBJECT_HANDLE object = session.FindOne({{CKA_CLASS, CKO_DATA}});
    EXPECT_EQ(session.Get(object, CKA_VALUE), Bytes());

    const Bytes text(500, 'a');
    session.Set(object, {{CKA_VALUE, text}});
    // 500 equal bytes pack into far fewer, so a file shorter than the value shows that it was
    // compressed although the update did not ask for it.
    EXPECT_LT(File(1).size(), text.size());
    StartOver();
    EXPECT_EQ(session.Get(FindData().at(0), CKA_VALUE), text);
}

// A file that another host left at revision 0 is still read: an object that the listing reports has nothing else.
TEST_F(Fx2Objects, ListedFileIsReadWhateverItsRevision)
{
    applet.files[1] = {.data = sim::FromHex("41544144 00 00  00000000 0400 00000000  03000000 0300 74776F  00000000")};
    EXPECT_EQ(session.Get(session.FindOne({{CKA_LABEL, "two"}}), CKA_CLASS), LongToBytes(CKO_DATA));
}

TEST_F(Fx2Objects, OnlyANewRevisionIsReadAgain)
{
    const CK_OBJECT_HANDLE object = session.Create(Data("one"));
    card.ClearCommands();
    EXPECT_THAT(FindData(), ElementsAre(object));
    EXPECT_EQ(card.CountCommands("80 4C 60"_hex), 1U);

    // The revision goes from 1 to 2, so the file is read anew, yet the object keeps its handle
    // because it is still file 1.
    applet.files.at(1).data = sim::FromHex("41544144 00 00  00000000 0400 00000000  03000000 0300 74776F  02000000");
    EXPECT_EQ(session.FindOne({{CKA_LABEL, "two"}}), object);
    applet.files.erase(1);
    EXPECT_THAT(FindData(), ElementsAre());
}

TEST_F(Fx2Objects, ChangeAfterAnotherHostsIsNotTakenForItsOwn)
{
    const CK_OBJECT_HANDLE object = session.Create(Data("one"));
    // Another host renames the object to its revision 2, and this one changes it before it looks again.
    applet.files.at(1).data = sim::FromHex("41544144 00 00  00000000 0400 00000000  03000000 0300 74776F  02000000");
    session.Set(object, {{CKA_LABEL, "three"}});
    // Counting on from the known revision 1 would give 2 again, and a host that had already read
    // the other's revision 2 would miss this change.
    EXPECT_EQ(ToHex(ByteView(File(1)).last(4)), "03000000");
}

// A file keeps its room after a shorter rewrite, so a value that grows again within that room is rewritten in place
// as well, even on a full card. Only what does not fit below the recorded size replaces the file.
TEST_F(Fx2Objects, FileIsRewrittenInPlaceBelowItsRecordedSize)
{
    const CK_OBJECT_HANDLE object = session.Create(Data("x", Counting(600)));
    const size_t room = File(1).size();
    // With the label x, everything but the value takes 40 bytes, so the file starts at 640.
    const size_t overhead = room - 600;
    // A new size equal to the room already counts as not fitting: 599 gives 639 and is rewritten
    // in place, 600 gives 640 and replaces the file. 601 needs 641, one byte more than a full card
    // gets back, and 400 then keeps that room.
    const struct
    {
        size_t size;
        size_t deletions;
        size_t room;
        bool cardIsFull;
    } updates[] = {{300, 0, room, true},
                   {599, 0, room, true},
                   {600, 1, room, true},
                   {601, 1, room + 1, false},
                   {400, 0, room + 1, true}};
    for (const auto& update : updates) {
        SCOPED_TRACE(update.size);
        // Nothing but the file's own room is left.
        if (update.cardIsFull)
            applet.memory = applet.MemoryUsed();
        card.ClearCommands();
        session.Set(object, {{CKA_VALUE, Counting(update.size, 9)}});
        EXPECT_EQ(card.CountCommands("80 4C 50"_hex), update.deletions);
        EXPECT_EQ(card.CountCommands("80 4C 20 02"_hex) != 0, update.deletions == 0);
        EXPECT_EQ(File(1).size(), update.size + overhead);
        EXPECT_EQ(applet.files.at(1).allocated, update.room);
        applet.memory = 0x12000;
    }
    StartOver();
    EXPECT_EQ(session.Get(FindData().at(0), CKA_VALUE), Counting(400, 9));
}

TEST_F(Fx2Objects, UpdateThatDoesNotFitChangesNothing)
{
    const CK_OBJECT_HANDLE object = session.Create(Data("x"));
    // A file may have 32749 bytes, of which 40 are not the value, so the largest value has 32709.
    const size_t largest = 32749 - (File(1).size() - 1);
    card.ClearCommands();
    // 0x10001 does not fit the two-byte length of a record, where it would shrink to 1.
    for (const size_t size : {largest + 1, size_t{0x10001}})
        EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Set(object, {{CKA_VALUE, Bytes(size)}}));
    applet.memory = 32748;
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Set(object, {{CKA_VALUE, Bytes(largest)}}));
    EXPECT_EQ(card.CountCommands("80 4C 50"_hex), 0U);
    // The revision, too, is what it was: a search reads only that, and the next update is the file's second.
    card.ClearCommands();
    FindData();
    EXPECT_EQ(card.CountCommands("80 4C 60"_hex), 1U);

    // Exactly enough for the new file alone, so the old file's room has to count as free.
    applet.memory = 32749;
    session.Set(object, {{CKA_VALUE, Bytes(largest)}});
    EXPECT_EQ(File(1).size(), 32749U);
    EXPECT_EQ(ToHex(ByteView(File(1)).last(4)), "02000000");
}

TEST_F(Fx2Objects, RefusedUpdatePutsTheOldFileBack)
{
    const CK_OBJECT_HANDLE object = session.Create(Data("x", Counting(600)).With({{CKA_PRIVATE, true}}));
    const sim::Bytes before = card.Snapshot();
    // Each case makes the n-th command with the prefix fail. The private file has 647 bytes for
    // 600 of value, so 700 replaces it and 500 is rewritten in place. Where n is 2, one such
    // command has already gone through.
    const struct
    {
        size_t size;
        size_t n;
        ByteView command;
    } cases[] = {
        {700, 1, "80 4C 50"_hex}, {700, 1, "80 4C 10"_hex}, {700, 2, "80 4C 20"_hex},
        {700, 1, "80 4C 30"_hex}, {500, 1, "80 4C 20"_hex}, {500, 2, "80 4C 20"_hex},
    };
    for (const auto& test : cases) {
        card.FailAt(test.n, sim::fault::Status(0x671C), test.command);
        EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Set(object, {{CKA_VALUE, Bytes(test.size, 0xEE)}}));
        EXPECT_EQ(card.Snapshot(), before) << &test - cases;
        // The module's own copy has to be the old one as well, under the same handle.
        EXPECT_EQ(session.FindOne({{CKA_VALUE, Counting(600)}}), object);
    }

    // Put back in a file of its own size, the old contents leave no room that the next update may count on.
    session.Set(object, {{CKA_VALUE, Bytes(300, 0xEE)}});
    // The file has room for 647 bytes and holds 347. After the failed rewrite it is put back with
    // just 347, so the second attempt, which needs 547, has to replace it; relying on the former
    // room would write past the end of the file.
    card.FailAt(2, sim::fault::Status(0x671C), "80 4C 20"_hex);
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Set(object, {{CKA_VALUE, Bytes(500, 0xEE)}}));
    session.Set(object, {{CKA_VALUE, Bytes(500, 0xEE)}});
    EXPECT_EQ(session.FindOne({{CKA_VALUE, Bytes(500, 0xEE)}}), object);
}

TEST_F(Fx2Objects, NewFileTakesTheLowestFreeIdentifier)
{
    session.Create(Data("x"));
    for (uint16_t id = 2; id <= 240; ++id)
        applet.files[id] = applet.files.at(1);
    applet.files.erase(200);
    session.Create(Data("y"));
    EXPECT_TRUE(applet.files.contains(200));
    // With the gap at 200 filled, no identifier up to 240 is free, which is reported as a lack of
    // memory.
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Create(Data("z")));
    EXPECT_EQ(FindData().size(), 240U);
}

TEST_F(Fx2Objects, DamagedFilesAreSkipped)
{
    // In turn: too short for a header, a header one byte short, other opening bytes, a length that
    // runs into the revision, two stray bytes after the last record, no class, and a compressed
    // value whose stream ends after two bytes.
    const char* const files[] = {
        "010000",
        "41544144 00 01000000",
        "41544145 00 00  00000000 0400 00000000  01000000",
        "41544144 00 00  00000000 0500 00000000  01000000",
        "41544144 00 00  00000000 0400 00000000  0100  01000000",
        "41544144 00 00  01000000",
        "41544144 00 00  00000000 0400 00000000  11000000 0200 789C  00C00000 0100 01  01000000",
        // Sound, though its revision is that of an object never written.
        "41544144 00 00  00000000 0400 00000000  01000000 0100 01  00000000",
    };
    for (const char* file : files)
        applet.files[static_cast<uint16_t>(applet.files.size() + 1)] = {.data = sim::FromHex(file)};
    applet.files[20] = {.data = applet.files.at(8).data, .type = 2};

    const LogCapture log;
    EXPECT_EQ(FindData().size(), 1U);
    // The other two are the keys without a file, VSKO and VPKO.
    EXPECT_EQ(session.Find().size(), 3U);
    // The records of file 7 are well formed, and only unpacking its value fails.
    EXPECT_THAT(log.Text(), HasSubstr("Cannot read file with id: 7\n"));
}

TEST_F(Fx2Objects, BrokenListingFailsTheSearch)
{
    // The first listing ends after one whole entry of seven bytes, the second in an entry that is
    // one byte short. The search fails as a whole and does not report the objects listed until
    // then.
    for (const char* listing : {"0001 01 01BF 0010", "0001 01 01BF 0010  FFFF 00 0000 00"}) {
        Answer("80 4C 70"_hex, sim::FromHex(listing));
        EXPECT_FAILS(CKR_GENERAL_ERROR, session.Find());
    }
}

TEST_F(Fx2Objects, KeyLeavesTheCardWithItsObject)
{
    const Handles imported = {Import(SecretKey(Counting(32))), Import(OpenSSLKey().TokenObject())};
    const KeyHandles pair = GeneratePair();
    session.Destroy(pair.publicKey);
    // The pair is one key with two files, so it stays on the card while the private half still has
    // its file.
    EXPECT_EQ(applet.keys.size(), 3U);
    for (const CK_OBJECT_HANDLE key : {pair.privateKey, imported[0], imported[1]})
        session.Destroy(key);
    EXPECT_TRUE(applet.keys.empty());
    EXPECT_TRUE(applet.files.empty());
}

TEST_F(Fx2Objects, KeysThatTheCardCannotHoldAreRefusedBeforehand)
{
    const Template publicKey = OpenSSLKey().TokenObject();
    const Template generated = {{CKA_TOKEN, true}, {CKA_GOST28147_PARAMS, OID::kGost28147CryptoProA}};
    // The user may neither load keys nor generate a secret one, while the SO is refused the pair
    // further down. The same secret key request then fails for its template, so neither role gets
    // it through.
    EXPECT_FAILS(CKR_USER_TYPE_INVALID, session.Create(publicKey));
    EXPECT_FAILS(CKR_USER_TYPE_INVALID, session.Create(SecretKey(Counting(32))));
    EXPECT_FAILS(CKR_USER_TYPE_INVALID, session.GenerateKey(CKM_GOST28147_KEY_GEN, generated));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT,
                 session.Create(publicKey.With({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_VALUE, Counting(32)}})));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, GeneratePair(k2001, {{CKA_TOKEN, false}}));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, GeneratePair(k2001, {}, {{CKA_PRIVATE, false}}));

    session.Logout();
    session.Login(CKU_SO, kSoPin);
    EXPECT_FAILS(CKR_USER_TYPE_INVALID, GeneratePair());
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, session.GenerateKey(CKM_GOST28147_KEY_GEN, generated));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT,
                 session.Create(publicKey.With({{CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProB}})));
    EXPECT_FAILS(CKR_TEMPLATE_INCONSISTENT, session.Create(SecretKey(Counting(32)).With({{CKA_KEY_TYPE, CKK_AES}})));
    EXPECT_TRUE(applet.keys.empty());
}

TEST_F(Fx2Objects, ObjectsWithoutAFileAreToldApart)
{
    const KeyHandles pair = GeneratePair();
    UseChannelAtLogin();
    session.Logout();
    session.Login();

    // Before any search, so that the derived key is listed first.
    const CK_OBJECT_HANDLE derived = Derive(pair.privateKey, pair.publicKey, Counting(8, 1));
    const Bytes ukm = Counting(8, 1);
    // The pair agrees with itself here, so the derived value is the same key that the card
    // computes when it unwraps with this pair and UKM.
    const sim::Bytes wrapped =
        sim::gost::WrapKey(sim::gost::SBox::Z, session.Get(derived, CKA_VALUE), ukm, Counting(32));
    const auto unwrap = [&] {
        return session.Unwrap(Transport(pair.privateKey), pair.publicKey, wrapped,
                              UnwrappedKey().With({{CKA_LABEL, "session"}, {CKA_ID, "mine"}}));
    };
    const CK_OBJECT_HANDLE secretKey = unwrap();
    EXPECT_NE(secretKey, derived);
    // The card's session key keeps its own identifier, VSKO, over the one in the template, while
    // the label is taken over.
    EXPECT_EQ(FindById("VSKO"), secretKey);
    EXPECT_EQ(session.GetText(secretKey, CKA_LABEL), "session");
    const CK_OBJECT_HANDLE publicKey = FindById("VPKO");
    EXPECT_EQ(unwrap(), secretKey);
    EXPECT_THAT(session.Find(), ElementsAre(pair.privateKey, pair.publicKey, derived, secretKey, publicKey));

    card.ClearCommands();
    for (const CK_OBJECT_HANDLE object : {secretKey, publicKey, derived}) {
        session.Set(object, {{CKA_LABEL, "renamed"}});
        EXPECT_EQ(session.GetText(object, CKA_LABEL), "renamed");
    }
    // Unlike the derived key, these two cannot be destroyed. With no file behind the objects,
    // neither the renaming nor the removal sends a command.
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, session.Destroy(secretKey));
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, session.Destroy(publicKey));
    session.Destroy(derived);
    EXPECT_EQ(card.CountCommands(), 0U);
}

TEST_F(Fx2Objects, WrapTemplateIsStoredByValueAndNeverFollowedAsPointers)
{
    const Template demands = {{CKA_KEY_TYPE, CKK_GOST28147}};
    Import(OpenSSLKey().TokenObject().With({{CKA_ID, "fits"}, {CKA_WRAP_TEMPLATE, demands}}));
    Import(OpenSSLKey().TokenObject().With({{CKA_ID, "other"}, {CKA_WRAP_TEMPLATE, demands.With({{CKA_ID, "no"}})}}));
    Import(OpenSSLKey().TokenObject().With({{CKA_ID, "raw"}}));
    sim::Bytes& file = applet.files.at(3).data;
    // A record of type 0x40000211, CKA_WRAP_TEMPLATE, with 0x30 = 48 bytes of 0x41. Taken for an
    // array of CK_ATTRIBUTE, it would hold pointers made of these bytes, and following them would
    // crash.
    const Bytes record = Concat({Hex("11020040 3000"), Bytes(48, 0x41)});
    // The last four bytes are the revision, so the record goes in before them. As the revision
    // stays the same, StartOver is needed to have the file read again.
    file.insert(file.end() - 4, record.begin(), record.end());

    StartOver();
    const Mechanism transport = Transport(GeneratePair().privateKey);
    EXPECT_EQ(session.Wrap(transport, FindById("fits"), FindById("VSKO")).size(), 44U);
    // VSKO has the key type that is demanded, but not the identifier.
    EXPECT_FAILS(CKR_KEY_HANDLE_INVALID, session.Wrap(transport, FindById("other"), FindById("VSKO")));
    EXPECT_FAILS(CKR_KEY_NOT_WRAPPABLE, session.Wrap(transport, FindById("raw"), FindById("VSKO")));
}

} // namespace
} // namespace vk::test
