// Each call that changes the card, with each of its commands refused in turn: a call that succeeds has made its
// change, one that fails has left the card as it was, and the token serves the next call either way.
#include "Applets/Quarn/QuarnTest.h"
#include "Tools/ByteReader.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace vk::test {
namespace {

using testing::AnyOf;
using testing::Contains;

constexpr std::string_view kTokenInfo = "3F00 3000 C000";
constexpr std::string_view kStartDate = "3F00 3000 EEEF";
constexpr std::string_view kContainerMap = "3F00 3000 3001 867F";
constexpr std::string_view kNewUserPin = "31415926";
constexpr std::string_view kNewSoPin = "14142135";
constexpr size_t kFlagsOffset = 96; // behind the label, the manufacturer, the model and the serial number
constexpr CK_FLAGS kToBeChanged = CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_TO_BE_CHANGED;
constexpr ByteView kPrime256v1 = "06 08 2A 86 48 CE 3D 03 01 07"_hex;

const std::string kOldValue(450, 'o');
const std::string kNewValue(900, 'n');

// How the card answers the command in place of executing it: a status word, or no answer at all.
struct Fault
{
    const char* name;
    std::optional<uint16_t> status;
};

constexpr Fault kFaults[] = {
    {"6F00", 0x6F00},
    {"6581", 0x6581},
    {"6A84", 0x6A84},
    {"6982", 0x6982},
    {"6A82", 0x6A82},
    {"6283", 0x6283},
    {"a lost answer", std::nullopt},
};

struct Call
{
    const char* name;
    std::optional<CK_USER_TYPE> user; // who is logged in for it
    // Finds what it needs, and returns the call.
    std::function<std::function<void()>(const Session&)> arrange;
    // The token information asks for this PIN to be changed before the call, and the user's PIN has expired.
    CK_FLAGS flagged = 0;
    std::optional<std::string_view> newUserPin{};
    std::optional<std::string_view> newSoPin{};
    bool rewritesTarget = false; // the target may be gone when an answer is lost
    // A key file that goes before its object, and stays gone when the object is refused: the object can still be
    // destroyed.
    std::optional<std::string_view> keyFile{};
};

CK_OBJECT_HANDLE Object(const Session& session, std::string_view label, CK_OBJECT_CLASS type = CKO_DATA)
{
    return session.FindOne({{CKA_CLASS, type}, {CKA_LABEL, label}});
}

using Arranged = std::function<void()>;

Arranged Setting(const Session& session, const Template& changes)
{
    return [&session, object = Object(session, "target"), changes] { session.Set(object, changes); };
}

Arranged GrowingValue(const Session& session)
{
    return Setting(session, {{CKA_VALUE, kNewValue}});
}

// The label lies in the first of the file's pieces.
Arranged Renaming(const Session& session)
{
    return Setting(session, {{CKA_LABEL, "new"}});
}

Arranged Destroying(const Session& session, std::string_view label, CK_OBJECT_CLASS type)
{
    return [&session, object = Object(session, label, type)] { session.Destroy(object); };
}

Arranged SettingPin(const Session& session, std::string_view oldPin, std::string_view newPin)
{
    return [&session, oldPin, newPin] { session.SetPin(oldPin, newPin); };
}

const Call kCalls[] = {
    {.name = "GrowValue", .user = CKU_USER, .arrange = GrowingValue, .rewritesTarget = true},
    {.name = "Rename", .user = CKU_USER, .arrange = Renaming, .rewritesTarget = true},
    {.name = "Destroy",
     .user = CKU_USER,
     .arrange = [](const Session& s) { return Destroying(s, "target", CKO_DATA); }},
    {.name = "DestroyKeyWithContainer",
     .user = CKU_USER,
     .arrange = [](const Session& s) { return Destroying(s, "key", CKO_PRIVATE_KEY); },
     .keyFile = "3F00 3000 3002 0061"},
    {.name = "SetUserPin",
     .user = CKU_USER,
     .arrange = [](const Session& s) { return SettingPin(s, kUserPin, kNewUserPin); },
     .flagged = CKF_USER_PIN_TO_BE_CHANGED,
     .newUserPin = kNewUserPin},
    {.name = "SetUserPinLoggedOut",
     .arrange = [](const Session& s) { return SettingPin(s, kUserPin, kNewUserPin); },
     .flagged = CKF_USER_PIN_TO_BE_CHANGED,
     .newUserPin = kNewUserPin},
    {.name = "SetSoPin",
     .user = CKU_SO,
     .arrange = [](const Session& s) { return SettingPin(s, kSoPin, kNewSoPin); },
     .flagged = CKF_SO_PIN_TO_BE_CHANGED,
     .newSoPin = kNewSoPin},
    {.name = "InitPin",
     .user = CKU_SO,
     .arrange = [](const Session& s) -> Arranged { return [&s] { s.InitPin(kNewUserPin); }; },
     .flagged = CKF_USER_PIN_TO_BE_CHANGED,
     .newUserPin = kNewUserPin},
};

// The card as the module shows it after a restart, and what it keeps of its PINs.
struct Look
{
    std::map<std::string, std::string> objects; // by label
    std::string label;
    Bytes userPin;
    Bytes soPin;
    CK_FLAGS toBeChanged = 0; // as the token information file holds them
    Bytes startDate;          // the file that holds it
    // Which may keep a container for a destroyed key, but is never damaged.
    Bytes containers;

    bool operator==(const Look& other) const
    {
        return std::tie(objects, label, userPin, soPin, toBeChanged, startDate) ==
               std::tie(other.objects, other.label, other.userPin, other.soPin, other.toBeChanged, other.startDate);
    }
};

void PrintTo(const Look& look, std::ostream* out)
{
    for (const auto& [label, object] : look.objects)
        *out << label << ": " << object << "\n";
    *out << "label " << look.label << ", PINs " << ToHex(look.userPin) << " " << ToHex(look.soPin) << ", flags "
         << look.toBeChanged << ", start " << ToHex(look.startDate);
}

struct Case
{
    QuarnLink link;
    const Call* call;
};

void PrintTo(const Case& test, std::ostream* out)
{
    *out << test.link.name << '_' << test.call->name;
}

std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (const QuarnLink& link : kQuarnLinks) {
        if (link.protocol == sim::Protocol::T1) {
            for (const Call& call : kCalls)
                cases.push_back({link, &call});
        }
    }
    return cases;
}

class QuarnRefusal : public QuarnTest, public testing::WithParamInterface<Case>
{
public:
    const Call& call = *GetParam().call;

    // A public, a private and a target data object and a key with a container, on a card whose PINs are valid for
    // thirty days. A PIN call finds its PIN to be changed, and the user's expired.
    QuarnRefusal()
    {
        m_Agreement = GetParam().link.agreement;
        Start({.pinValidityDays = 30});
        {
            const Session session = Session::AsUser();
            session.Create(Data("public", "for anybody"));
            session.Create(Data("private", "for the user").With({{CKA_PRIVATE, true}}));
            session.Create(Data("target", kOldValue));
            session.Create({{CKA_CLASS, CKO_PRIVATE_KEY},
                            {CKA_TOKEN, true},
                            {CKA_PRIVATE, true},
                            {CKA_KEY_TYPE, CKK_EC},
                            {CKA_LABEL, "key"},
                            {CKA_ID, "key"},
                            {CKA_SIGN, true},
                            {CKA_EC_PARAMS, kPrime256v1},
                            {CKA_VALUE, Bytes(32, 0xE7)}});
        }
        SetFlags(call.flagged);
        if (call.flagged)
            SetStartDate("20200101");
        m_Kept = *applet;
        m_Start = LookAt(kUserPin);
    }

    static Template Data(std::string_view label, std::string_view value)
    {
        return {{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_LABEL, label}, {CKA_VALUE, value}};
    }

    void SetFlags(CK_FLAGS flags) const
    {
        CopyTo(MutableByteView(applet->At(kTokenInfo).data).subspan(kFlagsOffset), LittleEndian32(flags));
    }

    void SetStartDate(std::string_view date) const
    {
        const sim::Bytes tag = sim::FromHex("02C708");
        sim::Bytes& file = applet->At(kStartDate).data;
        const auto found = std::search(file.begin(), file.end(), tag.begin(), tag.end());
        ASSERT_NE(found, file.end());
        std::ranges::copy(date, found + static_cast<ptrdiff_t>(tag.size()));
    }

    CK_FLAGS Flags() const
    {
        ByteReader file(applet->At(kTokenInfo).data, CKR_GENERAL_ERROR);
        return file.Skip(kFlagsOffset).ReadLittleEndian32() & kToBeChanged;
    }

    // The card as it was before the call, a new module, and the call's login.
    Session Arrange()
    {
        Finalize();
        *applet = m_Kept;
        Initialize();
        Settle();
        Session session;
        if (call.user)
            session.Login(*call.user, *call.user == CKU_SO ? kSoPin : kUserPin);
        return session;
    }

    Look LookAt(std::string_view userPin)
    {
        Restart();
        Settle();
        Look look;
        const Session session = Session::AsUser(0, userPin);
        for (const CK_OBJECT_HANDLE object : session.Find()) {
            const auto read = [&](CK_ATTRIBUTE_TYPE type) {
                const CK_RV rv = RvOf([&] { session.Get(object, type); });
                return rv == CKR_OK ? ToHex(session.Get(object, type)) : "-";
            };
            // An expired PIN leaves the user nothing to read.
            look.objects[read(CKA_LABEL)] =
                read(CKA_CLASS) + " " + read(CKA_ID) + " " + read(CKA_PRIVATE) + " " + read(CKA_VALUE);
        }
        look.label = token.Label();
        look.userPin = ToBytes(applet->Object(sim::quarn::id::kUserPin).data);
        look.soPin = ToBytes(applet->Object(sim::quarn::id::kSo).data);
        look.toBeChanged = Flags();
        look.startDate = ToBytes(applet->At(kStartDate).data);
        look.containers = ToBytes(applet->At(kContainerMap).data);
        return look;
    }

    // Of the card, with a key file that the call may leave gone put back.
    sim::Bytes Snapshot()
    {
        if (!call.keyFile || applet->Has(*call.keyFile))
            return card->Snapshot();
        const sim::Bytes path = sim::FromHex(*call.keyFile);
        applet->files.emplace(path, m_Kept.At(*call.keyFile));
        sim::Bytes snapshot = card->Snapshot();
        applet->files.erase(path);
        return snapshot;
    }

    std::vector<int> TriesLeft() const { return {Tries(sim::quarn::id::kUserPin), Tries(sim::quarn::id::kSo)}; }

    // The user's PIN that the card holds, by its record after the undisturbed call.
    std::string_view UserPinNow(const Look& done) const
    {
        const bool changed = ToBytes(applet->Object(sim::quarn::id::kUserPin).data) == done.userPin;
        return changed ? call.newUserPin.value_or(kUserPin) : kUserPin;
    }

    // The next calls in the same module, which need the card's rights: the first mends what the call left to it, and
    // after the card has forgotten who is verified the module must present the PIN that the card holds. Reads the
    // token information first, as applications do, and logs in the user if nobody is. A call that failed may leave the
    // user's PIN to be changed.
    void ExpectServesTheNextCalls(const Session& session, std::string_view userPin, bool mayBeExpired)
    {
        token.Info();
        if (session.State() == CKS_RW_PUBLIC_SESSION)
            session.Login(CKU_USER, userPin);
        const CK_STATE state = session.State();
        const auto use = [&] {
            const CK_RV rv = RvOf([&] {
                token.Control(VK_CTRL_SET_LABEL, Text("Quarn"));
                if (state == CKS_RW_USER_FUNCTIONS)
                    session.Destroy(session.Create(Data("probe", "made afterwards").With({{CKA_PRIVATE, true}})));
            });
            if (!mayBeExpired || rv != CKR_PIN_EXPIRED) {
                EXPECT_RV(CKR_OK, rv);
            }
            EXPECT_EQ(session.State(), state);
        };
        use();
        ResetCard();
        use();
        session.Logout();
    }

    Look m_Start;
    sim::QuarnApplet m_Kept;
};

TEST_P(QuarnRefusal, ARefusedCommandLeavesTheCardAsItWasOrTheCallDone)
{
    // Once undisturbed, for its commands and its result.
    size_t commands = 0;
    {
        const Session session = Arrange();
        const Arranged run = call.arrange(session);
        card->ClearCommands();
        run();
        commands = card->CountCommands();
        ExpectServesTheNextCalls(session, call.newUserPin.value_or(kUserPin), false);
    }
    const Look done = LookAt(call.newUserPin.value_or(kUserPin));
    ASSERT_NE(done, m_Start);

    for (const Fault& fault : kFaults) {
        for (size_t n = 1; !HasFatalFailure(); ++n) {
            SCOPED_TRACE(testing::Message() << fault.name << " for command " << n);
            const Session session = Arrange();
            const Arranged run = call.arrange(session);
            const sim::Bytes before = Snapshot();
            const std::vector<int> tries = TriesLeft();
            if (fault.status)
                AnswerInstead(std::nullopt, *fault.status, n);
            else
                card->FailAt(n, sim::fault::TransmitFailure());
            const CK_RV rv = RvOf(run);
            const bool reached = fault.status ? !CancelAnswer() : n <= commands;
            card->ClearFaults();
            if (!reached) {
                EXPECT_RV(CKR_OK, rv);
                break;
            }
            EXPECT_EQ(TriesLeft(), tries);
            if (fault.status) {
                // The card verifies nobody whom the module does not show as logged in.
                EXPECT_TRUE(session.State() == CKS_RW_USER_FUNCTIONS || !applet->IsVerified(sim::quarn::id::kUserPin));
                EXPECT_TRUE(session.State() == CKS_RW_SO_FUNCTIONS || !applet->IsVerified(sim::quarn::id::kSo));
            }
            if (fault.status && rv != CKR_OK) {
                // A refusal is the card's word, not a lost answer, and the card has undone what it began.
                EXPECT_THAT(rv, testing::Not(AnyOf(CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR))) << RvName(rv);
                EXPECT_TRUE(Snapshot() == before);
            }
            const std::string_view userPin = UserPinNow(done);
            ExpectServesTheNextCalls(session, userPin, rv != CKR_OK);

            const Look now = LookAt(userPin);
            EXPECT_THAT(now.containers, AnyOf(m_Start.containers, done.containers));
            if (rv == CKR_OK) {
                EXPECT_EQ(now, done);
            } else if (fault.status) {
                EXPECT_EQ(now, m_Start);
            } else {
                // Each PIN is the old or the new one, and an object the old, the new, or a rewritten one lost.
                EXPECT_THAT(now.userPin, AnyOf(m_Start.userPin, done.userPin));
                EXPECT_THAT(now.soPin, AnyOf(m_Start.soPin, done.soPin));
                for (const auto& [label, object] : m_Start.objects) {
                    std::vector<std::optional<std::string>> allowed{object};
                    if (done.objects.contains(label))
                        allowed.emplace_back(done.objects.at(label));
                    if (!done.objects.contains(label) || call.rewritesTarget)
                        allowed.emplace_back();
                    const auto found = now.objects.find(label);
                    EXPECT_THAT(allowed,
                                Contains(found == now.objects.end() ? std::nullopt : std::optional(found->second)))
                        << label;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, QuarnRefusal, testing::ValuesIn(AllCases()), testing::PrintToStringParamName());

// The card resizes the file first and finds itself short of room while it takes the pieces.
TEST_P(QuarnOnEveryLink, AValueThatOutgrowsTheCardKeepsItsOldOne)
{
    constexpr uint8_t kUpdateBinary = 0xD6;
    Start();
    const Session session = Session::AsUser();
    const CK_OBJECT_HANDLE object = session.Create(QuarnRefusal::Data("target", kOldValue));
    AnswerInstead(kUpdateBinary, sim::sw::kNoSpace, 3);
    EXPECT_FAILS(CKR_DEVICE_MEMORY, session.Set(object, {{CKA_VALUE, kNewValue}}));
    EXPECT_FALSE(CancelAnswer());
    EXPECT_EQ(session.GetText(object, CKA_VALUE), kOldValue);

    Restart();
    const Session reader;
    EXPECT_EQ(reader.GetText(reader.FindOne({{CKA_LABEL, "target"}}), CKA_VALUE), kOldValue);
}

// Each object call first sees that the applet is still selected. Only a card that cannot find the applet's own file
// has lost it, and selecting it anew makes the card forget who is verified.
TEST_P(QuarnOnEveryLink, ARefusedSelectionCheckFailsTheCallAndKeepsTheLogin)
{
    constexpr uint8_t kSelectFile = 0xA4;
    const ByteView selectByName = "00 A4 04 00"_hex;
    Start();
    const Session session = Session::AsUser();
    const CK_OBJECT_HANDLE object = session.Create(QuarnRefusal::Data("target", kOldValue));
    const std::pair<uint16_t, CK_RV> refusals[] = {
        {0x6F00, CKR_DEVICE_ERROR},       {0x6581, CKR_DEVICE_ERROR}, {0x6A84, CKR_DEVICE_MEMORY},
        {0x6982, CKR_USER_NOT_LOGGED_IN}, {0x6283, CKR_DEVICE_ERROR},
    };
    for (const auto& [status, rv] : refusals) {
        SCOPED_TRACE(testing::Message() << std::hex << status);
        card->ClearCommands();
        AnswerInstead(kSelectFile, status);
        EXPECT_FAILS(rv, session.Set(object, {{CKA_LABEL, "renamed"}}));
        EXPECT_FALSE(CancelAnswer());
        EXPECT_EQ(card->CountCommands(selectByName), 0U);
        EXPECT_TRUE(applet->IsVerified(sim::quarn::id::kUserPin));
        EXPECT_EQ(session.GetText(object, CKA_LABEL), "target");
    }

    card->ClearCommands();
    AnswerInstead(kSelectFile, sim::sw::kFileNotFound);
    session.Set(object, {{CKA_LABEL, "renamed"}});
    EXPECT_EQ(card->CountCommands(selectByName), 1U);
    EXPECT_EQ(session.State(), CKS_RW_USER_FUNCTIONS);
    EXPECT_TRUE(applet->IsVerified(sim::quarn::id::kUserPin));
    Restart();
    EXPECT_EQ(Session().Find({{CKA_LABEL, "renamed"}}).size(), 1U);
}

} // namespace
} // namespace vk::test
