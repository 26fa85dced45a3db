// Cards that hold bad data, refuse a command or are pulled.
#include "Applets/DataStore/StoreTest.h"

namespace vk::test {
namespace {

using sim::store::kDirectoryIndex;
using sim::store::kFirstObjectIndex;
using testing::AnyOf;
using testing::ElementsAre;
using StoreFailures = StoreUserTest;

TEST_F(StoreFailures, DamagedFilesGiveADeviceErrorAndAreLeftAlone)
{
    session->Create(DataObject("a"));
    const Files sound = applet.files;
    // Looked up on each use, because the whole set of files is assigned anew after each case.
    const auto object = [&]() -> sim::Bytes& { return applet.files.at(kFirstObjectIndex).data; };
    const struct
    {
        const char* name;
        std::function<void()> damage;
        // Creation needs the directory but not the contents of other objects, so damage inside an
        // object's file stops only the search. A directory group is a parent and an identifier,
        // two little-endian bytes each. "00 02" is parent 512, one past the last group of 511;
        // group 9 is empty; and group 3 has parent 2, so giving 2 the parent 3 closes a circle.
        // 2052 bytes are one group more than the 2048 allowed.
        bool stopsCreation;
    } cases[] = {
        {"value past the end", [&] { object().pop_back(); }, false},
        {"header past the end", [&] { sim::Append(object(), "03 00 01"_hex); }, false},
        {"parent outside the directory", [&] { SetDirectoryGroup(4, "00 02 01 00"_hex); }, true},
        {"empty parent", [&] { SetDirectoryGroup(4, "09 00 01 00"_hex); }, true},
        {"cycle of parents", [&] { SetDirectoryGroup(2, "03 00 0E E0"_hex); }, true},
        {"oversized directory", [&] { Directory().resize(2052); }, true},
        {"no directory", [&] { applet.files.erase(kDirectoryIndex); }, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        test.damage();
        card.ClearCommands();
        EXPECT_FAILS(CKR_DEVICE_ERROR, session->Find());
        if (test.stopsCreation) {
            EXPECT_FAILS(CKR_DEVICE_ERROR, session->Create(DataObject("b")));
        }
        EXPECT_EQ(CountWrites(), 0u);
        applet.files = sound;
        // No reopening is needed: the same session recovers as soon as the files are sound.
        EXPECT_THAT(Labels(), ElementsAre("a"));
    }
    // With 2047 bytes the last group is incomplete, which is reported differently from a directory
    // with a group too many.
    Directory().pop_back();
    EXPECT_FAILS(CKR_GENERAL_ERROR, session->Find());
}

TEST_F(StoreFailures, EmptyOrOverlongReadIsADeviceErrorAndAShortOneIsContinued)
{
    const CK_OBJECT_HANDLE object = session->Create(DataObject("a", Counting(300)));
    card.ClearCommands();
    // Nothing at all would bring a read loop no further, and 248 bytes are one more than a chunk
    // holds. Set() reads the stored object before it changes anything, so either answer stops it
    // without a write.
    for (const size_t size : {0u, 248u}) {
        card.FailAt(1, sim::fault::Garbage(sim::Join(sim::Bytes(size), "90 00"_hex)), kReadFile);
        EXPECT_FAILS(CKR_DEVICE_ERROR, session->Set(object, {{CKA_LABEL, "b"}}));
    }
    EXPECT_EQ(CountWrites(), 0u);

    card.SetHook([](ByteView command, const sim::Execute& execute) {
        sim::Answer answer = sim::Answer::Parse(execute(command));
        if (sim::StartsWith(command, kReadFile))
            answer.data.resize((answer.data.size() + 1) / 2);
        return answer.Encode();
    });
    EXPECT_EQ(session->Get(session->FindOne({}), CKA_VALUE), Counting(300));
}

TEST_F(StoreFailures, FailedListingIsNotTakenForAnEmptyCard)
{
    session->Create(DataObject("a"));
    card.FailAt(1, sim::fault::Status(0x6F00), kListFiles);
    EXPECT_FAILS(CKR_GENERAL_ERROR, session->Find());
    session->Create(DataObject("b"));
    // The personalised applet has four files and each object adds one, so "b" has not taken the
    // place of "a".
    EXPECT_EQ(applet.files.size(), 6u);
    Reopen();
    EXPECT_THAT(Labels(), ElementsAre("a", "b"));
}

// Disturbs each command of a call in turn, on a card that holds the objects "a" and "b".
class StoreInterruptions : public StoreUserTest
{
public:
    using Call = std::function<void(CK_OBJECT_HANDLE a)>;

    // Repeats the call with the fault at command 1, 2, 3 and so on, until a round ends before the
    // fault is due. That last round must succeed: a call of five commands takes six rounds. A call
    // that succeeds must leave the labels in done, any other labels that match failed.
    void Sweep(const sim::Hook& fault, const Call& call, const Texts& done, const testing::Matcher<Texts>& failed)
    {
        // A test sweeps several times on one card, so each sweep starts from a fresh applet.
        applet.Personalise();
        Reopen();
        session->Create(DataObject("a"));
        session->Create(DataObject("b"));
        const Files start = applet.files;

        for (size_t n = 1; !HasFailure(); ++n) {
            SCOPED_TRACE(n);
            applet.files = start;
            Reopen();
            const CK_OBJECT_HANDLE a = session->FindOne({{CKA_LABEL, "a"}});
            // Keeps new files away from the indexes of "a" and "b", so that a rewritten object
            // really moves.
            applet.nextIndexes = {10, 11, 12};
            card.ClearCommands();
            card.FailAt(n, fault);
            const CK_RV rv = RvOf([&] { call(a); });
            // Has to be read before the card is reopened, which sends commands of its own.
            const bool disturbed = card.CountCommands() >= n;
            card.ClearFaults();

            // The fault may have taken the card out of its reader.
            Insert(sharedCard);
            Reopen();
            if (rv == CKR_OK)
                EXPECT_EQ(Labels(), done);
            else
                EXPECT_THAT(Labels(), failed);
            if (!disturbed) {
                EXPECT_RV(CKR_OK, rv);
                return;
            }
        }
    }

    const Call create = [this](CK_OBJECT_HANDLE) { session->Create(DataObject("c")); };
    const Call change = [this](CK_OBJECT_HANDLE a) { session->Set(a, {{CKA_LABEL, "c"}}); };
    const Call destroy = [this](CK_OBJECT_HANDLE a) { session->Destroy(a); };
};

TEST_F(StoreInterruptions, RefusedCommandLosesNoObject)
{
    const sim::Hook refusal = sim::fault::Status(0x6F00);
    Sweep(refusal, create, {"a", "b", "c"}, ElementsAre("a", "b"));
    // A change that fails must leave the old "a", and not a mixture of both versions.
    Sweep(refusal, change, {"b", "c"}, ElementsAre("a", "b"));
    // Once its file is gone, the object is destroyed, whatever becomes of the directory.
    Sweep(refusal, destroy, {"b"}, ElementsAre("a", "b"));
}

TEST_F(StoreInterruptions, PulledCardHarmsNoOtherObject)
{
    const sim::Hook pull = sim::fault::VanishBefore();
    // A pull can leave no chance to put "a" back, so its loss is accepted once it was being
    // changed or destroyed. "b" has to survive in either case.
    const auto withoutA = AnyOf(ElementsAre("a", "b"), ElementsAre("b"));
    Sweep(pull, create, {"a", "b", "c"}, ElementsAre("a", "b"));
    Sweep(pull, change, {"b", "c"}, withoutA);
    Sweep(pull, destroy, {"b"}, withoutA);
}

} // namespace
} // namespace vk::test
