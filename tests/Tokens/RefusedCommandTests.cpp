// Each call that changes a card, with one of its commands refused: the first, the second, and so on to its last. The
// card is still there, so a call that fails must leave it as it was, and a call that succeeds must have made its
// whole change.
#include "Tokens/TokenKinds.h"

namespace vk::test {
namespace {

constexpr std::string_view kNewLabel = "renamed";
const std::string kOldValue = std::string(300, 'o') + " the target's old value";
const std::string kNewValue = std::string(700, 'n') + " the target's new value";

// What the card answers in place of doing the command. No word stands for a transmit failure, which leaves the command
// undone and the card there too, for comparison.
const std::optional<uint16_t> kRefusals[] = {0x6F00, 0x6581, 0x6A84, 0x6982, 0x6A82, 0x6283, std::nullopt};

// What each driver makes of a refused command, by its tables.
CK_RV StoreCode(uint16_t status, ByteView /*command*/)
{
    return status == 0x6F00 ? CKR_GENERAL_ERROR : CKR_DEVICE_ERROR;
}

CK_RV Fx1Code(uint16_t status, ByteView command)
{
    // Refused, its selection says that the card has no such applet or that the applet is out of order.
    if (command.size() > 3 && Equal(command.first(3), "00 A4 04"_hex))
        return status == 0x6A82 ? CKR_TOKEN_NOT_RECOGNIZED : CKR_FUNCTION_FAILED;
    // The applet's own return values travel as 6D xx and 6E xx; the module passes other words on as they are.
    return status == 0x6F00 ? CKR_GENERAL_ERROR : status;
}

CK_RV Fx2Code(uint16_t /*status*/, ByteView /*command*/)
{
    return CKR_GENERAL_ERROR;
}

struct Scene
{
    const Session& session;
    const TokenKind& kind;

    CK_OBJECT_HANDLE Target() const { return session.FindOne({{CKA_CLASS, CKO_DATA}, {CKA_LABEL, "target"}}); }
};

struct Change
{
    const char* family;
    const char* name;
    // Prepares the call, and returns it. The user is logged in.
    std::function<std::function<void()>(const Scene&)> arrange;
    CK_RV (*refused)(uint16_t status, ByteView command);
};

const Change kChanges[] = {
    {"Store", "DestroyObject",
     [](const Scene& scene) { return [&, target = scene.Target()] { scene.session.Destroy(target); }; }, StoreCode},
    {"Fx1", "SetLabel",
     [](const Scene& scene) {
         return [&, target = scene.Target()] { scene.session.Set(target, {{CKA_LABEL, kNewLabel}}); };
     },
     Fx1Code},
    {"Fx1", "SetLabelAndValue",
     [](const Scene& scene) {
         return [&, target = scene.Target()] {
             scene.session.Set(target, {{CKA_LABEL, kNewLabel}, {CKA_VALUE, kNewValue}});
         };
     },
     Fx1Code},
    {"Fx2", "GenerateKeyPair",
     [](const Scene& scene) { return [&] { scene.kind.GenerateKeyPair(scene.session, "made"); }; }, Fx2Code},
};

const Change* ChangeOn(const Change& change, const TokenKind& kind)
{
    return std::string_view(change.family) == kind.Family() ? &change : nullptr;
}

class RefusedCommand : public ModuleTest, public testing::WithParamInterface<KindAndCall<Change>>
{
public:
    const TokenKind& kind = *GetParam().kind;
    const Change& change = *GetParam().call;

    RefusedCommand() : m_Card(kind.MakeCard())
    {
        Initialize();
        Insert(m_Card);
        CreateStartingObjects(kind, Session::AsUser(), kOldValue);
        Restart();
        m_Start = LookAt();
        Pull();
        m_Restore = kind.Keep(*m_Card);
        m_StartCard = m_Card->Snapshot();
    }

    // Puts the card as it was after the set-up into the reader, and calls with the n-th command refused, unless n
    // is 0. Then checks that the token serves the next call, and restarts the module. Returns what the call
    // returned.
    CK_RV Attempt(size_t n, const sim::Hook& fault = {})
    {
        m_Restore();
        Insert(m_Card);
        CK_RV rv = CKR_OK;
        {
            const Session session = Session::AsUser();
            const Scene scene{session, kind};
            const std::function<void()> call = change.arrange(scene);
            m_Card->ClearCommands();
            if (n != 0)
                m_Card->FailAt(n, fault);
            rv = RvOf(call);
            m_Commands = m_Card->CountCommands();
            if (n != 0 && n <= m_Commands)
                m_Refused = ToBytes(m_Card->Commands()[n - 1]);
            m_Card->ClearFaults();
            m_AfterCall = m_Card->Snapshot();
            m_Seen = DescribeAll(session);
        }
        ExpectUsable();
        Restart();
        return rv;
    }

    Look LookAt() const
    {
        const Session session = Session::AsUser();
        return {DescribeAll(session), Token().Label(), kind.PinRecord(*m_Card, CKU_USER),
                kind.PinRecord(*m_Card, CKU_SO)};
    }

    // Makes and removes an object, and signs with the key pair.
    void ExpectUsable() const
    {
        const Session session = Session::AsUser();
        session.Destroy(session.Create(DataObject("probe", "made afterwards")));
        if (kind.HasKeys()) {
            const CK_OBJECT_HANDLE privateKey = session.FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_LABEL, "key"}});
            const CK_OBJECT_HANDLE publicKey = session.FindOne({{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_LABEL, "key"}});
            const Bytes hash = Counting(32, 0x21);
            EXPECT_TRUE(kind.Verifies(session, publicKey, hash, kind.Sign(session, privateKey, hash)));
        }
    }

protected:
    std::shared_ptr<sim::Card> m_Card;
    std::function<void()> m_Restore;
    Look m_Start;
    sim::Bytes m_StartCard;
    sim::Bytes m_AfterCall; // the card right after the last call
    Description m_Seen;     // and the objects that the module then showed
    size_t m_Commands = 0;  // of the last call
    Bytes m_Refused;        // its command that was refused
};

TEST_P(RefusedCommand, FailsWithTheCardAsItWasOrSucceedsWithTheWholeChange)
{
    // The call once undisturbed, to learn its commands and what it leaves.
    ASSERT_RV(CKR_OK, Attempt(0));
    const size_t commands = m_Commands;
    const Look done = LookAt();
    ASSERT_NE(done, m_Start) << "the call changed nothing";
    Pull();

    for (const std::optional<uint16_t> status : kRefusals) {
        const sim::Hook fault = status ? sim::fault::Status(*status) : sim::fault::TransmitFailure();
        for (size_t n = 1; n <= commands && !HasFatalFailure(); ++n) {
            SCOPED_TRACE(testing::Message() << (status ? ToHex(BigEndian16(*status)) : "transmit failure")
                                            << " to command " << n << " of " << commands);
            const CK_RV rv = Attempt(n, fault);
            ASSERT_GE(m_Commands, n) << "the call took another way";
            const Look now = LookAt();
            if (rv == CKR_OK) {
                EXPECT_EQ(now, done);
            } else {
                EXPECT_RV(status ? change.refused(*status, m_Refused) : CKR_FUNCTION_FAILED, rv);
                EXPECT_EQ(now, m_Start);
                EXPECT_TRUE(m_AfterCall == m_StartCard) << "the card was changed";
            }
            EXPECT_EQ(m_Seen, now.objects) << "the module saw other objects after the call than after a restart";
            ExpectUsable();
            Pull();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, RefusedCommand, testing::ValuesIn(CallsOnEachKind<Change>(kChanges, ChangeOn)),
                         testing::PrintToStringParamName());

} // namespace
} // namespace vk::test
