// Objects on a card that works, and what they leave in its files.
#include "Applets/DataStore/StoreTest.h"

#include <zlib.h>

namespace vk::test {
namespace {

using sim::store::kFirstObjectIndex;
using testing::ElementsAre;
using testing::IsEmpty;
using StoreObjects = StoreUserTest;

class StoreProtocols : public StoreUserTest, public testing::WithParamInterface<sim::Protocol>
{
public:
    // The parameter can be read this early because googletest sets it before it constructs the
    // fixture.
    StoreProtocols() : StoreUserTest(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(, StoreProtocols, testing::Values(sim::Protocol::T0, sim::Protocol::T1));

// What DataObject() with a label of one letter takes beside its value.
constexpr size_t kOverhead = 5 * 4 + 4 + 1 + 1 + 1;

TEST_P(StoreProtocols, EveryKindOfObjectOutlivesTheModule)
{
    const Template certificate{{CKA_CLASS, CKO_CERTIFICATE},
                               {CKA_CERTIFICATE_TYPE, CKC_X_509},
                               {CKA_SUBJECT, "subject"},
                               {CKA_VALUE, Counting(900)}};
    // 247 and 248 bytes lie on either side of the chunk size. 40000 bytes exceed the largest file
    // of 32767, so that value fits only in compressed form. The first kind asks for compression
    // but has no value to compress.
    const Template kinds[] = {
        {{CKA_CLASS, CKO_DATA}, {CKA_COMPRESSED, true}},
        {{CKA_CLASS, CKO_DATA}, {CKA_VALUE, Counting(247)}},
        {{CKA_CLASS, CKO_DATA}, {CKA_VALUE, Counting(248)}, {CKA_COMPRESSED, false}},
        {{CKA_CLASS, CKO_DATA}, {CKA_VALUE, Counting(40000)}, {CKA_COMPRESSED, true}},
        certificate,
        certificate.With({{CKA_COMPRESSED, true}}),
        {{CKA_CLASS, CKO_PUBLIC_KEY},
         {CKA_KEY_TYPE, CKK_RSA},
         {CKA_MODULUS, Counting(256, 0x80)},
         {CKA_PUBLIC_EXPONENT, "01 00 01"_hex}},
    };
    // Enough of them for a listing that does not fit one answer.
    std::vector<Template> objects;
    // Seven kinds, five times each, make 35 objects, labelled "0" to "34". Private and public ones
    // alternate, so a search that returned one sort before the other would break the comparison by
    // position below.
    for (const Template& kind : kinds)
        for (const bool isPrivate : {false, true, false, true, false})
            objects.push_back(
                kind.With({{CKA_TOKEN, true}, {CKA_PRIVATE, isPrivate}, {CKA_LABEL, std::to_string(objects.size())}}));
    for (const Template& object : objects)
        session->Create(object);

    Reopen();
    const Handles found = session->Find();
    ASSERT_EQ(found.size(), objects.size());
    // Handles from before the reopening say nothing here; the objects are matched by the order in
    // which they were created.
    for (size_t i = 0; i < found.size(); ++i)
        for (const auto& [type, value] : objects[i].ToList())
            EXPECT_EQ(session->Get(found[i], type), value) << "object " << i << ", attribute " << type;
}

TEST_F(StoreObjects, FilesHoldTheSameBytesOnEveryPlatform)
{
    Files expected = applet.files;
    const CK_OBJECT_HANDLE data = session->Create(DataObject("a"));
    // The attributes are given out of order on purpose: the file holds them by rising type. Each
    // record is a type and a length, two little-endian bytes each, and then the value.
    session->Create({{CKA_VALUE, "30 00"_hex},
                     {CKA_SUBJECT, "s"},
                     {CKA_CERTIFICATE_TYPE, CKC_X_509},
                     {CKA_PRIVATE, true},
                     {CKA_TOKEN, true},
                     {CKA_CLASS, CKO_CERTIFICATE}});
    // The deleted object had index 6 and identifier 3, and both go to the next object, as the
    // expected files show.
    session->Destroy(session->Create(DataObject("gone")));
    session->Create({{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}});
    // An attribute that is set to nothing stays as a record of length zero, 1000 0000 in the file,
    // and is not dropped.
    session->Set(data, {{CKA_LABEL, "bc"}, {CKA_APPLICATION, ""}});

    // A rewritten file takes its index as its identifier; the directory keeps the first one.
    expected[4] = {4, false,
                   sim::FromHex("0000 0400 00000000  0100 0100 01  0200 0100 00  0300 0200 6263  1000 0000"
                                "1100 0300 010203")};
    expected[5] = {2, true,
                   sim::FromHex("0000 0400 01000000  0100 0100 01  0200 0100 01  1100 0200 3000"
                                "8000 0400 00000000  0101 0100 73")};
    expected[6] = {3, false, sim::FromHex("0000 0400 00000000  0100 0100 01")};
    // Groups of four bytes, found by file index: the object at index 4 has its group at byte 16,
    // with parent 3 and identifier 1.
    expected[1].data = sim::FromHex("003F003F 00000000 00000EE0 02004242 03000100 03000200 03000300");
    // The directory keeps its full length of 512 groups, with zeros in the unused ones.
    expected[1].data.resize(2048);
    EXPECT_EQ(applet.files, expected);
}

TEST_F(StoreObjects, CompressedValueIsAZlibStream)
{
    const Bytes value(5000, 'z');
    const CK_OBJECT_HANDLE object =
        session->Create({{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_VALUE, value}, {CKA_COMPRESSED, true}});

    sim::Cursor file(applet.files.at(kFirstObjectIndex).data);
    // Eight bytes of class, five of CKA_TOKEN and the two of the type CKA_VALUE. The length that
    // follows is that of the stream, not the 5000 bytes of the value.
    EXPECT_EQ(file.Take(15), sim::FromHex("0000 0400 00000000  0100 0100 01  1100"));
    const sim::Bytes stream = file.Take(file.U16Le());
    EXPECT_EQ(file.TakeRest(), sim::FromHex("00C0 0100 01"));
    Bytes expanded(value.size());
    // Goes in as the room available and comes back as the expanded length.
    auto size = static_cast<uLongf>(expanded.size());
    EXPECT_EQ(uncompress(expanded.data(), &size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
    EXPECT_EQ(expanded, value);

    // An emptied value is compressed no more, and stays empty.
    session->Set(object, {{CKA_VALUE, ""}});
    // The compression flag stays set beside a length of zero, so a reader must not try to expand
    // the empty value.
    EXPECT_EQ(applet.files.at(kFirstObjectIndex).data,
              sim::FromHex("0000 0400 00000000  0100 0100 01  1100 0000  00C0 0100 01"));
    Reopen();
    EXPECT_EQ(session->Get(session->FindOne({{CKA_CLASS, CKO_DATA}}), CKA_VALUE), Bytes());
}

TEST_F(StoreObjects, LargestObjectIsStored)
{
    // The overhead is 27 bytes: five record headers of four, then four for the class and one each
    // for CKA_TOKEN, CKA_PRIVATE and the label. That leaves 32740 for the value and fills the file
    // to 32767.
    const Bytes value = Counting(32767 - kOverhead);
    session->Create(DataObject("a", value));
    EXPECT_EQ(applet.files.at(kFirstObjectIndex).data.size(), 32767u);
    Reopen();
    EXPECT_EQ(session->Get(session->FindOne({}), CKA_VALUE), value);
}

TEST_F(StoreObjects, ValuesTravelInChunksOf247Bytes)
{
    // The commands that an object takes to be written, and to be read by a module that knows nothing of it.
    const auto commands = [&](size_t valueSize) {
        card.ClearCommands();
        session->Create(DataObject("a", Counting(valueSize)));
        const size_t writes = card.CountCommands(kWriteBuffer);
        // Makes the module forget the object, so that the search has to read it from the card. The
        // count starts after this, without the commands of the reopening itself.
        Reopen();
        card.ClearCommands();
        const CK_OBJECT_HANDLE found = session->FindOne({});
        const size_t reads = card.CountCommands(kReadFile);
        // Each measurement has to start from the same files, or the counts could not be compared.
        session->Destroy(found);
        return std::pair(writes, reads);
    };
    const auto [writes, reads] = commands(247);
    // 248 and 494 bytes need two chunks and 495 need three. The limits count the value alone: cut
    // from the whole file with its 27 further bytes, 494 would need three chunks already.
    for (const auto& [size, extraChunks] : {std::pair<size_t, size_t>{248, 1}, {494, 1}, {495, 2}}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(commands(size), std::pair(writes + extraChunks, reads + extraChunks));
    }
}

TEST_F(StoreObjects, WhatCannotBeStoredIsRefusedBeforeAnyWrite)
{
    const CK_OBJECT_HANDLE object = session->Create(DataObject("a"));
    // A class is never changed, so no change of it reaches the driver.
    const struct
    {
        // The first value makes a file of 32768 bytes, one too many. The length of the second
        // would wrap to 10 in the two bytes of a record and look harmless, just as the type
        // 0x10000 would wrap to 0, which is CKA_CLASS. The last two are classes that this store
        // does not hold.
        Template attributes;
        CK_RV created;
        CK_RV changed;
    } cases[] = {
        {{{CKA_VALUE, Counting(32768 - kOverhead)}}, CKR_DATA_LEN_RANGE, CKR_DATA_LEN_RANGE},
        {{{CKA_VALUE, Counting(65536 + 10)}}, CKR_DATA_LEN_RANGE, CKR_DATA_LEN_RANGE},
        {{{0x10000, "x"}}, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID},
        {{{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GENERIC_SECRET}},
         CKR_TEMPLATE_INCONSISTENT,
         CKR_ATTRIBUTE_READ_ONLY},
        {{{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_RSA}}, CKR_TEMPLATE_INCONSISTENT, CKR_ATTRIBUTE_READ_ONLY},
    };
    // Leaves out the writes that created the object above.
    card.ClearCommands();
    for (const auto& test : cases) {
        EXPECT_FAILS(test.created, session->Create(DataObject("b").With(test.attributes)));
        EXPECT_FAILS(test.changed, session->Set(object, test.attributes));
    }
    EXPECT_EQ(CountWrites(), 0u);
}

TEST_F(StoreObjects, PrivateObjectsAreForTheUserAlone)
{
    session->Create(DataObject("public"));
    session->Create(DataObject("private", "01"_hex, true));
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed);
        // A card may name private files in its listing to everyone or hide them. In the first case
        // it is up to the module to leave them out.
        applet.listsPrivateFiles = listed;
        session->Logout();
        EXPECT_THAT(Labels(), ElementsAre("public"));
        session->Login(CKU_SO, kSoPin);
        EXPECT_THAT(Labels(), ElementsAre("public"));
        // The officer creates an object while the private one is out of sight; the last search
        // shows that it was not overwritten.
        session->Destroy(session->Create(DataObject("the SO's")));
        session->Logout();
        session->Login();
        EXPECT_THAT(Labels(), ElementsAre("private", "public"));
    }
}

TEST_F(StoreObjects, LostLoginDoesNotPassForAnEmptyToken)
{
    const CK_OBJECT_HANDLE object = session->Create(DataObject("private", "01"_hex, true));
    // The card drops the login while the module still counts the user as logged in. The search
    // must report that, because an empty result would look like a token without objects.
    applet.authenticated.reset();
    EXPECT_FAILS(CKR_USER_NOT_LOGGED_IN, session->Find());
    session->Logout();
    session->Login();
    // The object is known by its old handle again after the new login.
    EXPECT_EQ(session->FindOne({}), object);
}

TEST_F(StoreObjects, AnotherProgramsChangesAreSeenAndKept)
{
    const CK_OBJECT_HANDLE changed = session->Create(DataObject("a"));
    const CK_OBJECT_HANDLE removed = session->Create(DataObject("b"));

    sim::DataStoreApplet::File& file = applet.files.at(4);
    sim::Append(file.data, sim::FromHex("0300 0200 6132"));                         // The later of two records counts.
    // Made the way another program might: at index 9, with identifier 7 and a group of its own in
    // the directory.
    applet.files[9] = {7, false, sim::FromHex("0000 0400 00000000  0300 0100 63")}; // without CKA_TOKEN
    SetDirectoryGroup(9, "03 00 07 00"_hex);
    applet.files.erase(5);
    SetDirectoryGroup(5, "00 00 00 00"_hex);

    card.ClearCommands();
    // The handle is still known to the module, but the file is gone. Set() must notice this and
    // not write the object back, so no file is committed.
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, session->Set(removed, {{CKA_LABEL, "back"}}));
    EXPECT_EQ(card.CountCommands(kCommit), 0u);
    session->Create(DataObject("d"));
    // The new object takes the free index 5, and an identifier one above the highest in use, which
    // is now the other program's 7.
    EXPECT_EQ(DirectoryGroup(5), Hex("0300 0800"));
    EXPECT_THAT(Labels(), ElementsAre("a2", "c", "d"));
    EXPECT_EQ(session->GetText(changed, CKA_LABEL), "a2");
    session->Destroy(session->FindOne({{CKA_LABEL, "c"}}));
    EXPECT_FALSE(applet.files.contains(9));
}

// An object is a file that the directory lists: another program may have removed either.
TEST_F(StoreObjects, SearchForgetsAnObjectWhoseFileIsGone)
{
    const std::function<void()> removals[] = {
        [&] { applet.files.erase(kFirstObjectIndex); },
        [&] { SetDirectoryGroup(kFirstObjectIndex, "00 00 00 00"_hex); },
    };
    for (const auto& remove : removals) {
        const CK_OBJECT_HANDLE object = session->Create(DataObject("a"));
        ASSERT_EQ(object, session->FindOne({{CKA_LABEL, "a"}}));
        remove();
        // The search itself finds out about the removal; after it the old handle is refused.
        EXPECT_THAT(Labels(), IsEmpty());
        EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, session->Get(object, CKA_LABEL));
        // Each removal takes only one half of the object. Clearing both here gives the next round
        // an empty card.
        applet.files.erase(kFirstObjectIndex);
        SetDirectoryGroup(kFirstObjectIndex, "00 00 00 00"_hex);
    }
}

TEST_F(StoreObjects, FullCardRefusesWithoutLosingAnything)
{
    const CK_OBJECT_HANDLE kept = session->Create(DataObject("a", Counting(100)));
    const Files before = applet.files;
    // Leaves exactly 3000 bytes free.
    applet.memory = applet.UsedMemory() + 3000;

    // The second fits, but leaves no room to rewrite the directory.
    for (const size_t size : {3000u, 2000u}) {
        // 3000 bytes of value do not fit together with the 27 beside them. With 2000, less than
        // 1000 bytes remain for a directory of 2048. Whatever was written by then must be gone
        // again, as the comparison of all files shows.
        EXPECT_FAILS(CKR_DEVICE_MEMORY, session->Create(DataObject("b", Counting(size))));
        EXPECT_EQ(applet.files, before);
    }
    // Too large even with the room of the old file, about 127 bytes, added to what is free. The
    // old value has to be there afterwards.
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session->Set(kept, {{CKA_VALUE, Counting(4000)}}));
    EXPECT_EQ(session->Get(kept, CKA_VALUE), Counting(100));
    session->Create(DataObject("c"));

    Reopen();
    EXPECT_THAT(Labels(), ElementsAre("a", "c"));
    EXPECT_EQ(session->Get(session->FindOne({{CKA_LABEL, "a"}}), CKA_VALUE), Counting(100));
}

TEST_F(StoreObjects, HandleFollowsARewrittenObjectToItsNewIndex)
{
    const CK_OBJECT_HANDLE object = session->Create(DataObject("a", "01"_hex, true));
    // The applet gives out these indexes next, so the first change moves the object from 4 to 20.
    applet.nextIndexes = {20, 30};
    session->Set(object, {{CKA_LABEL, "b"}});
    EXPECT_EQ(DirectoryGroup(kFirstObjectIndex), Hex("0000 0000"));
    // The identifier 1 has moved along with the object.
    EXPECT_EQ(DirectoryGroup(20), Hex("0300 0100"));
    EXPECT_EQ(session->FindOne({{CKA_LABEL, "b"}}), object);

    // Also when it is only put back.
    card.FailAt(2, sim::fault::Status(0x6708), kWriteBuffer);
    // The refused write comes too late to leave the old file in place: the object is written again
    // with its old contents and lands at index 30. It must still be private there, and the same
    // handle must reach it.
    EXPECT_FAILS(CKR_FUNCTION_FAILED, session->Set(object, {{CKA_LABEL, "c"}}));
    EXPECT_TRUE(applet.files.at(30).isPrivate);
    EXPECT_EQ(DirectoryGroup(20), Hex("0000 0000"));
    session->Set(object, {{CKA_VALUE, "02"_hex}});

    Reopen();
    EXPECT_EQ(session->Get(session->FindOne({{CKA_LABEL, "b"}}), CKA_VALUE), Hex("02"));
    // The applet's four files and the one object: none of the moves has left a file behind.
    EXPECT_EQ(applet.files.size(), 5u);
}

TEST_F(StoreObjects, StaleHandleDoesNotComeToMeanAMovedObject)
{
    const CK_OBJECT_HANDLE stale = session->Create(DataObject("deleted by another program"));
    const CK_OBJECT_HANDLE moved = session->Create(DataObject("a"));
    applet.files.erase(kFirstObjectIndex);
    // The moved object gets the very index that the stale handle stood for. A handle that meant no
    // more than an index would now destroy the wrong object.
    applet.nextIndexes = {kFirstObjectIndex};
    session->Set(moved, {{CKA_LABEL, "b"}});
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, session->Destroy(stale));
    EXPECT_THAT(session->Find(), ElementsAre(moved));
}

TEST_F(StoreObjects, IndexOutsideTheDirectoryLeavesNoOrphan)
{
    // 511 is the last group of the directory. The numbers are used in turn: 511 for the first
    // object, 512 for the refused one, 600 for the change, and 511 once more to put the object
    // back.
    applet.nextIndexes = {511, 512, 600, 511};
    const CK_OBJECT_HANDLE last = session->Create(DataObject("last"));
    const Files before = applet.files;
    EXPECT_FAILS(CKR_GENERAL_ERROR, session->Create(DataObject("beyond")));
    EXPECT_EQ(applet.files, before);

    EXPECT_FAILS(CKR_GENERAL_ERROR, session->Set(last, {{CKA_LABEL, "beyond"}}));
    // Only the number of files is compared, since a rewritten file takes its index as its
    // identifier and so differs from the first one.
    EXPECT_EQ(applet.files.size(), before.size());
    Reopen();
    EXPECT_THAT(Labels(), ElementsAre("last"));
}

TEST_F(StoreObjects, NewIdentifierIsNeverZeroOrWellKnown)
{
    session->Create(DataObject("a"));
    for (const int reserved : {0x3333, 0x3F00, 0x4242, 0xE00E, 0x10000}) {
        SCOPED_TRACE(reserved);
        // Gives the first object the identifier just below the reserved one, so that simply adding
        // one would hit it. For 0x10000 the object has 0xFFFF, and the sum would wrap to 0 in two
        // bytes.
        SetDirectoryGroup(kFirstObjectIndex,
                          sim::Join("03 00"_hex, sim::LittleEndian(static_cast<uint64_t>(reserved - 1), 2)));
        const CK_OBJECT_HANDLE object = session->Create(DataObject("b"));
        // Index 5 is the new object's. Its identifier must also differ from that of the first
        // object, which is still in use.
        EXPECT_THAT(applet.files.at(5).id, testing::Not(testing::AnyOf(0, reserved - 1, reserved)));
        EXPECT_THAT(Labels(), ElementsAre("a", "b"));
        // Frees index 5 for the next round.
        session->Destroy(object);
    }
}

} // namespace
} // namespace vk::test
