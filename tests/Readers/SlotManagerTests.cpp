/*
 * Drives the library through its PKCS#11 calls against a simulated smart card service and checks
 * how cards that come, go or fail are mapped to slots. Most tests follow one path: cards are put
 * in or pulled, the library notices, and the slot list, the events and the reader names show the
 * result. Cards present before Initialize take their slots without events while later changes
 * raise them, so the order of these calls matters. The Drivers tests leave the C interface aside
 * and run a SlotManager of their own, to see which applet creators it calls and in what order.
 */
#include "Readers/ConnectedCard.h"

#include "API.h"
#include "Support/ModuleTest.h"
#include "Support/TestApplet.h"
#include "sim/CardManager.h"

#include <numeric>

namespace vk::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The zeroed structure offers no buffers, so only the return value matters: it tells whether the
// library knows the reader, not whether a card is in it.
CK_RV AskProperties(const char* reader)
{
    VK_TOKEN_PROPERTIES properties{};
    return VK_GetTokenProperties(reader, &properties);
}

std::string ReaderOf(CK_SLOT_ID slot)
{
    return Unpadded(Token(slot).SlotInfo().slotDescription);
}

using HotPlug = ModuleTest;

TEST_F(HotPlug, TwentySlotsExistWhateverTheReaders)
{
    Initialize();
    Slots all(20);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(GetSlots(false), all);
    EXPECT_THAT(GetSlots(), IsEmpty());
    // Slot 19 is the last valid one and merely empty, while 20 is out of range, hence the two
    // different errors.
    EXPECT_FAILS(CKR_TOKEN_NOT_PRESENT, Token(19).Info());
    EXPECT_FAILS(CKR_SLOT_ID_INVALID, Token(20).SlotInfo());

    // The vector has three elements but the call is told of two. The third must keep its 99,
    // although the first two are filled even when the call reports that the buffer is too small.
    Slots few(3, 99);
    CK_ULONG count = 2;
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, C_GetSlotList(CK_FALSE, few.data(), &count));
    EXPECT_EQ(count, 20U);
    EXPECT_THAT(few, ElementsAre(0, 1, 99));
}

TEST_F(HotPlug, CardsFoundAtTheStartTakeSlotsInNameOrderWithoutEvents)
{
    // This makes 21 cards for 20 slots, inserted in reverse so that name order and insertion order
    // differ. Readers "a" to "t" take slots 0 to 19 and "u" is left waiting.
    for (char letter = 'u'; letter >= 'a'; --letter)
        InsertTestToken(std::string(1, letter));
    Initialize();
    EXPECT_EQ(GetSlots().size(), 20U);
    EXPECT_EQ(ReaderOf(0), "a");
    EXPECT_EQ(ReaderOf(19), "t");
    EXPECT_THAT(TakeSlotEvents(), IsEmpty());

    // Pulling "c" frees slot 2, which goes to the waiting "u"; the other cards are not moved up.
    Pull("c");
    EXPECT_EQ(ReaderOf(2), "u");
}

TEST_F(HotPlug, EventsComeOncePerSlotInSlotOrder)
{
    Initialize();
    InsertTestToken();
    InsertTestToken(kSecondReader);
    EXPECT_THAT(TakeSlotEvents(), ElementsAre(0, 1));

    // Slot 1 changes first, and twice, as its card leaves and returns. It still gives a single
    // event, listed after that of slot 0.
    Insert(Pull(kSecondReader), kSecondReader);
    service::Unplug(kReader);
    EXPECT_THAT(TakeSlotEvents(), ElementsAre(0, 1));
    EXPECT_THAT(GetSlots(), ElementsAre(1));

    // The new card takes slot 0, the lowest free one, while the second reader keeps slot 1.
    InsertTestToken("Third");
    EXPECT_THAT(TakeSlotEvents(), ElementsAre(0));
    EXPECT_EQ(ReaderOf(0), "Third");
}

TEST_F(HotPlug, CardWithTwoAppletsTakesASlotForEachInTypeOrder)
{
    Initialize();
    // A reader without a card takes no slot and so causes no event.
    service::Plug(kSecondReader);
    EXPECT_THAT(TakeSlotEvents(), IsEmpty());

    // This card carries two applets. The test token comes second, in slot 1, and both slots name
    // the same reader.
    sim::ApplySettings("store");
    const auto card = sim::MakeCard("store");
    card->Add<TestToken>();
    Insert(card);
    EXPECT_THAT(TakeSlotEvents(), ElementsAre(0, 1));
    EXPECT_EQ(ReaderOf(0), kReader);
    EXPECT_EQ(Token(1).Label(), "Test token");

    Pull();
    service::Unplug(kSecondReader);
    EXPECT_THAT(TakeSlotEvents(), ElementsAre(0, 1));
}

TEST_F(HotPlug, ForeignAndMuteCardsGetNoSlot)
{
    Initialize();
    Insert("blank");
    service::InsertMuteCard("Mute");
    EXPECT_THAT(TakeSlotEvents(), IsEmpty());
    // The reader with the blank card still answers for its properties, but the one with the mute
    // card does not. Neither may keep a connection open.
    EXPECT_RV(CKR_OK, AskProperties(kReader));
    EXPECT_RV(CKR_TOKEN_NOT_PRESENT, AskProperties("Mute"));
    EXPECT_EQ(service::OpenConnections(), 0U);
}

TEST_F(HotPlug, SwappedCardInheritsNeitherSessionNorLogin)
{
    InsertTestToken();
    Initialize();
    const Session old = Session::AsUser();
    // The second card goes into the same reader without an explicit pull. Slot 0 gives one event
    // for the exchange, and the session opened on the first card is closed by it.
    TestToken& second = InsertTestToken();
    EXPECT_THAT(TakeSlotEvents(), ElementsAre(0));
    EXPECT_FAILS(CKR_SESSION_CLOSED, old.Info());
    EXPECT_EQ(Session().State(), CKS_RW_PUBLIC_SESSION);
    // The count is kept by the second card, so it proves that the token information was read from
    // this card and not carried over from the first.
    Token().Info();
    EXPECT_EQ(second.Count("GetTokenInfo"), 1U);
}

TEST_F(HotPlug, LoginOutlivesAResetButNotItsConnection)
{
    InsertTestToken();
    Initialize();
    const Session session = Session::AsUser();
    // The session must still be logged in after the reset. The Info call in between makes the
    // library use the card again, and so meet the reset, before the state is checked.
    service::ResetCard(kReader);
    Token().Info();
    EXPECT_EQ(session.State(), CKS_RW_USER_FUNCTIONS);

    // As when one USB token has taken the place of another, under the same reader name.
    service::Fail(Call::BeginTransaction, pcsc::kBadHandle);
    // A bad handle means that the connection itself is lost, so the login is dropped. The session
    // stays open and can log in again.
    Token().Info();
    EXPECT_EQ(session.State(), CKS_RW_PUBLIC_SESSION);
    session.Login();
}

TEST_F(HotPlug, ReaderReplacedByAnotherIsNoticed)
{
    InsertTestToken();
    Initialize();
    Settle();
    // Both changes become visible at once, so the watcher never sees a state without a card. The
    // number of readers is the same before and after; only the name tells them apart, and slot 0
    // must report one event.
    service::Atomically([] {
        service::Unplug(kReader);
        service::Insert(kSecondReader, MakeTestCard());
    });
    EXPECT_THAT(TakeSlotEvents(), ElementsAre(0));
    EXPECT_EQ(ReaderOf(0), kSecondReader);
}

TEST_F(HotPlug, CardThatFailsItsProbeHarmsNoOtherAndGetsAnotherChance)
{
    const LogCapture log;
    const auto broken = MakeTestCard();
    // Each transmission to this card fails, so it gets no slot, and the card in the second reader
    // takes slot 0 in its place.
    broken->SetHook(sim::fault::TransmitFailure());
    Insert(broken);
    InsertTestToken(kSecondReader);
    Initialize();
    EXPECT_EQ(ReaderOf(0), kSecondReader);
    EXPECT_TRUE(log.Contains("Cannot probe the card in reader Test reader 0"));

    // The broken card still fails here, so "Third" gets slot 1. Once the faults are cleared, the
    // pull of "Third" is enough to have the first reader's card probed again, without it being
    // inserted anew.
    InsertTestToken("Third");
    EXPECT_THAT(TakeSlotEvents(), ElementsAre(1));
    broken->ClearFaults();
    Pull("Third");
    EXPECT_EQ(ReaderOf(1), kReader);
}

TEST_F(HotPlug, CardPulledAtAnyCommandOfItsAttachmentLeavesNothingBehind)
{
    Initialize();
    // A faultless attachment first tells how many commands there are to interrupt. FailAt counts
    // from 1, so the loop makes the card vanish after each of them in turn.
    const size_t commands = Insert(MakeTestCard()).CountCommands();
    for (size_t n = 1; n <= commands; ++n) {
        const auto card = MakeTestCard();
        card->FailAt(n, sim::fault::VanishAfter());
        Insert(card);
        EXPECT_THAT(GetSlots(), IsEmpty()) << n;
        EXPECT_EQ(service::OpenConnections(), 0U) << n;
    }
    // If one of the broken attachments had kept its slot, this card would not land in slot 0.
    InsertTestToken();
    EXPECT_THAT(GetSlots(), ElementsAre(0));
}

TEST_F(HotPlug, FailedConnectionMovesOnToTheNextSlot)
{
    InsertTestToken();
    service::Fail(Call::Connect, SCARD_E_SHARING_VIOLATION, 1, 1);
    Initialize();
    // The failed connection costs slot 0, not the token, which is placed in slot 1 instead.
    EXPECT_THAT(GetSlots(), ElementsAre(1));
}

TEST_F(HotPlug, FinalizeReleasesEverythingAndTheNextStartWatchesAgain)
{
    InsertTestToken();
    Initialize();
    Finalize();
    EXPECT_EQ(service::OpenConnections(), 0U);
    EXPECT_EQ(service::OpenContexts(), 0U);

    // The card stayed in its reader through Finalize. The event of its pull shows that the second
    // start has a working watcher again.
    Initialize();
    Pull();
    EXPECT_THAT(TakeSlotEvents(), ElementsAre(0));
}

using Service = ModuleTest;

TEST_F(Service, InitializeFailsWithoutItAndSucceedsOnceItRuns)
{
    InsertTestToken();
    service::Stop();
    // A failed Initialize must leave the library uninitialized, as the next call checks; otherwise
    // the later attempt could not start afresh.
    EXPECT_FAILS(CKR_GENERAL_ERROR, Initialize());
    EXPECT_FAILS(CKR_CRYPTOKI_NOT_INITIALIZED, GetSlots());
    service::Start();
    Initialize();
    EXPECT_THAT(GetSlots(), ElementsAre(0));
}

TEST_F(Service, TokensLeaveAndReturnWithIt)
{
    InsertTestToken();
    Initialize();
    service::Stop();
    // Stopping the service empties the slot, which counts as an event like a pull. The reader's
    // properties can still be asked for.
    EXPECT_EQ(WaitForSlotEvent(), 0U);
    EXPECT_THAT(GetSlots(), IsEmpty());
    EXPECT_RV(CKR_OK, AskProperties(kReader));

    service::Start();
    EXPECT_EQ(WaitForSlotEvent(), 0U);
    EXPECT_EQ(Session::AsUser().State(), CKS_RW_USER_FUNCTIONS);

    // Finalize has to come to its end even while the service is down.
    service::Stop();
    WaitForSlotEvent();
    Finalize();
}

TEST_F(Service, StopInTheMiddleOfListingDoesNotEndTheWatch)
{
    InsertTestToken();
    Initialize();
    Settle();
    service::Before(Call::ListReaders, [] {
        // The hook first replaces itself with an empty one, so that it stops the service once and
        // not at later listings.
        service::Before(Call::ListReaders, {});
        service::Stop();
    });
    // Plugging in a reader makes the watcher list the readers, which sets off the hook. The two
    // events that follow are the token leaving with the service and returning with it.
    service::Plug(kSecondReader);
    EXPECT_EQ(WaitForSlotEvent(), 0U);
    service::Start();
    EXPECT_EQ(WaitForSlotEvent(), 0U);
}

using Properties = ModuleTest;

TEST_F(Properties, EveryLengthIsSetAndOnlyBuffersThatFitAreFilled)
{
    const sim::Card& card = Insert(MakeTestCard());
    Initialize();
    // The identifier needs 8 bytes and gets 7, so the call as a whole fails. The buffers that fit
    // are filled all the same, and the 0xEE bytes show that the short one is not written in part.
    Bytes atr(64), text(64), id(7, 0xEE);
    CK_ULONG types[] = {99, 99};
    VK_TOKEN_PROPERTIES properties{atr.data(), 64, text.data(), 64, id.data(), 7, 0, 2, types};
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, VK_GetTokenProperties(kReader, &properties));
    EXPECT_EQ(ToHex(ByteView(atr).first(properties.ulATRLen)), ToHex(card.Atr()));
    EXPECT_EQ(AsText(ByteView(text).first(properties.ulIsdTextLen)), sim::CardManager::kText);
    EXPECT_EQ(CK_ULONG{properties.ulProductionDate}, sim::CardManager::kProductionTime);
    EXPECT_EQ(CK_ULONG{properties.ulAppletCount}, 1U);
    // Room for two types was given and one was used, so the second entry keeps its 99.
    EXPECT_THAT(types, ElementsAre(VK_APPLET_UNHANDLED, 99));
    EXPECT_EQ(id, Bytes(7, 0xEE));

    // The first call has replaced the lengths in the structure by the true ones, so the second
    // runs with buffers declared exactly as long as needed.
    id.resize(properties.ulCardIdLen);
    properties.pCardId = id.data();
    EXPECT_RV(CKR_OK, VK_GetTokenProperties(kReader, &properties));
    EXPECT_EQ(id, Hex("1122005566773344"));
}

TEST_F(Properties, OutliveTheCardButNotTheReader)
{
    InsertTestToken();
    InsertTestToken(kSecondReader);
    Initialize();
    // One reader goes altogether and the other loses only its card. The properties are tied to the
    // reader, so only the first case ends in an error.
    service::Unplug(kSecondReader);
    Pull();
    EXPECT_RV(CKR_OK, AskProperties(kReader));
    EXPECT_RV(CKR_TOKEN_NOT_PRESENT, AskProperties(kSecondReader));
}

// A manager of its own, whose four drivers are test drivers that only note their making.
class Drivers : public testing::Test
{
public:
    // Puts four applets on the card beside its test token and registers a creator for each type
    // from 1 to 4. A creator notes its type before it may fail, so failed attempts are in the list
    // too. It also checks that it runs inside exactly one open transaction.
    Drivers()
    {
        service::Reset();
        for (const char* aid :
             {"F26E31C85D0101010602", "F26E31C85D000101", "F71BA4923E515541524E0001", "F26E31C85D000301"})
            card->Add<sim::ScriptedApplet>(sim::FromHex(aid));
        service::Insert("Reader", card);
        for (const AppletType type : {1, 2, 3, 4}) {
            const auto create = [this, type](const auto&... parts) {
                EXPECT_EQ(service::OpenTransactions(), 1U);
                tried.push_back(type);
                Require(type != broken, CKR_DEVICE_ERROR);
                return TestApplet::Create(parts...);
            };
            manager.GetAppletFactory().AddCreator(type, create, "class Driver" + std::to_string(type));
        }
    }

    // The number of slots that the card gets.
    CK_ULONG Run(CK_FLAGS flags)
    {
        tried.clear();
        manager.SetInitFlags(flags);
        manager.Start();
        CK_ULONG count = 0;
        manager.GetSlotList(false, nullptr, count);
        EXPECT_EQ(service::OpenConnections(), count);
        manager.Stop();
        return count;
    }

    const std::shared_ptr<sim::Card> card = MakeTestCard();
    std::vector<AppletType> tried;
    // No driver has the type 0, so by default none fails.
    AppletType broken = 0;
    // Declared last and therefore destroyed first, while the list and the failing type that its
    // creators refer to still exist.
    SlotManager manager;
};

TEST_F(Drivers, FlagsExcludeTheirDriverForOneStart)
{
    // Each of the four bits leaves out one driver, though not in step with the types: 0x10 drops
    // type 4 and 0x20 drops type 3. 0x3C is all four together. The final 0 brings every driver
    // back, which shows that no flag lasts beyond its start.
    const std::pair<CK_FLAGS, std::vector<AppletType>> cases[] = {
        {0x04, {2, 3, 4}}, {0x08, {1, 3, 4}}, {0x10, {1, 2, 3}}, {0x20, {1, 2, 4}}, {0x3C, {}}, {0, {1, 2, 3, 4}},
    };
    for (const auto& [flags, types] : cases) {
        EXPECT_EQ(Run(flags), types.size());
        EXPECT_EQ(tried, types);
    }
}

TEST_F(Drivers, ReceiveTheSelfTestFlags)
{
    const TestToken& token = card->Get<TestToken>();
    Run(CKF_VK_DEVELOPER_MODE);
    EXPECT_TRUE(token.skipSelfTests && token.extendedSelfTests);
    // Neither setting may be left over from the developer mode of the start before.
    Run(CKF_VK_NO_EXTENDED_TESTS);
    EXPECT_FALSE(token.skipSelfTests || token.extendedSelfTests);
}

TEST_F(Drivers, OneThatFailsCostsTheOthersNoSlot)
{
    const LogCapture log;
    broken = VK_APPLET_FX2;
    EXPECT_EQ(Run(0), 3U);
    // Type 1 takes the first slot. For the second, type 2 fails and 3 takes it; for the third, 2
    // fails again and 4 takes it; one last attempt at 2 fails and ends the search. The failing
    // type is thus retried for each further slot.
    EXPECT_THAT(tried, ElementsAre(1, 2, 3, 2, 4, 2));
    EXPECT_TRUE(log.Contains("Applet class Driver2 cannot be created for reader Reader"));
    EXPECT_TRUE(log.Contains("Applet class Driver4 created for reader Reader"));
}

} // namespace
} // namespace vk::test
