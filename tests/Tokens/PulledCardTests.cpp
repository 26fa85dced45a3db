// Each call that changes a card, with the card pulled before its first command, its second, and so on to its last.
#include "Tokens/TokenKinds.h"

#include "Tools/OID.h"
#include "sim/Ferrox/FerroxApplet.h"
#include "sim/Ferrox2/Fx2Applet.h"
#include "sim/Gost.h"
#include "sim/Quarn/QuarnApplet.h"

#include <map>
#include <winscard.h>

namespace vk::test {
namespace {

using testing::AnyOf;
using testing::Contains;

constexpr std::string_view kNewUserPin = "27182818";
constexpr std::string_view kNewSoPin = "16180339";
constexpr std::string_view kNewLabel = "Renamed";
constexpr std::string_view kWrongPin = "00000000";
constexpr std::string_view kPuk = "puk-puk";
constexpr ByteView kPrime256v1 = "06 08 2A 86 48 CE 3D 03 01 07"_hex;

// Long enough to take the card several commands to write.
std::string Repeated(std::string_view phrase, size_t size)
{
    std::string text;
    while (text.size() < size)
        text += phrase;
    return text;
}

// Letters that do not compress to nothing.
std::string Scrambled(size_t size, uint32_t seed)
{
    std::string text;
    for (uint32_t state = seed; text.size() < size;) {
        state = state * 1103515245 + 12345;
        text.push_back(static_cast<char>('a' + (state >> 16) % 26));
    }
    return text;
}

const std::string kOldValue = Repeated("the target's old value; ", 300);
const std::string kNewValue = Repeated("the target's new value; ", 700);

// What the call may leave of the objects that it creates, changes or destroys, when the card goes in the middle.
enum class Leaves
{
    OldOrNew,
    OldNewOrNothing, // the object that it rewrites may be gone
    Pieces,          // each object that it writes, or each attribute of one, may be there or not
    CutShort,        // the value that it writes may end early
    SearchesFail,    // or searches fail until the token is initialised again
};

// Whether an object is the other, but with its value, which its description ends with, cut short.
bool IsCutShort(const Description& object, const Description& whole)
{
    return object.size() == 1 && whole.size() == 1 && object[0].first == whole[0].first &&
           whole[0].second.starts_with(object[0].second) &&
           std::ranges::count(object[0].second, ' ') == std::ranges::count(whole[0].second, ' ');
}

// What a call has before it and around it.
struct Scene
{
    const Session& session;
    const Token& token;
    const TokenKind& kind;
    sim::Card& card;

    CK_OBJECT_HANDLE Object(std::string_view label, CK_OBJECT_CLASS type = CKO_DATA) const
    {
        return session.FindOne({{CKA_CLASS, type}, {CKA_LABEL, label}});
    }
};

struct Change
{
    const char* name;
    // Who is logged in for it; nobody without a value.
    std::optional<CK_USER_TYPE> user;
    // Prepares the call, and returns it.
    std::function<std::function<void()>(const Scene&)> arrange;
    // The labels of the objects that it creates, changes or destroys.
    std::vector<std::string> touched{};
    // By kind, where it may leave them otherwise than old or new.
    std::vector<std::pair<std::string_view, Leaves>> leaves{};
    std::optional<std::string_view> newUserPin{};
    std::optional<std::string_view> newSoPin{};
    std::optional<std::string_view> newLabel{};
    bool erases = false; // all objects and, perhaps, the PINs
    // What else it changes, as the module or the card shows it right after the call. An unfinished call leaves it
    // old or new, only old if it must.
    std::function<std::string(const Scene&)> effect{};
    bool failureKeepsOld = false;
    // Done again by the SO after a failure, where the old state leaves the token unusable.
    std::function<void(const Token&)> redo{};
};

// A Quarn private key, which gets a container of this name.
Template ImportedKey(std::string_view label)
{
    return {{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_KEY_TYPE, CKK_EC},
            {CKA_LABEL, label},           {CKA_ID, label},   {CKA_SIGN, true},    {CKA_EC_PARAMS, kPrime256v1},
            {CKA_VALUE, Bytes(32, 0xE7)}};
}

template <class Applet, class Read>
std::function<std::string(const Scene&)> OnCard(Read read)
{
    return [read](const Scene& scene) { return read(scene.card.template Get<Applet>()); };
}

std::string LoginState(const Scene& scene)
{
    try {
        return scene.session.State() == CKS_RW_USER_FUNCTIONS ? "user" : "nobody";
    } catch (const Error&) {
        return "nobody"; // the session went with the card
    }
}

// The kinds that have the call; all when empty.
struct Row
{
    std::vector<std::string_view> kinds;
    Change change;
};

const Row kChanges[] = {
    {{},
     {.name = "InitToken",
      .arrange = [](const Scene& scene) { return [&] { scene.token.Init(kSoPin, "Again"); }; },
      .newLabel = "Again",
      .erases = true}},
    {{"Quarn", "QuarnSecure", "Fx1", "Fx2"},
     {.name = "InitPIN",
      .user = CKU_SO,
      .arrange = [](const Scene& scene) { return [&] { scene.session.InitPin(kNewUserPin); }; },
      .newUserPin = kNewUserPin}},
    {{},
     {.name = "SetUserPIN",
      .user = CKU_USER,
      .arrange = [](const Scene& scene) { return [&] { scene.session.SetPin(kUserPin, kNewUserPin); }; },
      .newUserPin = kNewUserPin}},
    {{},
     {.name = "SetSoPIN",
      .user = CKU_SO,
      .arrange = [](const Scene& scene) { return [&] { scene.session.SetPin(kSoPin, kNewSoPin); }; },
      .newSoPin = kNewSoPin}},
    {{},
     {.name = "LoginAfterAWrongTry",
      .arrange =
          [](const Scene& scene) {
              EXPECT_FAILS(CKR_PIN_INCORRECT, scene.session.Login(CKU_USER, kWrongPin));
              return [&] { scene.session.Login(CKU_USER, kUserPin); };
          },
      .effect = LoginState,
      .failureKeepsOld = true}},
    {{},
     {.name = "CreatePublicObject",
      .user = CKU_USER,
      .arrange = [](const Scene& scene) { return [&] { scene.session.Create(DataObject("new", "made in public")); }; },
      .touched = {"new"},
      .leaves = {{"Fx1", Leaves::Pieces}}}},
    {{},
     {.name = "CreatePrivateObject",
      .user = CKU_USER,
      .arrange =
          [](const Scene& scene) { return [&] { scene.session.Create(DataObject("new", "made in private", true)); }; },
      .touched = {"new"},
      .leaves = {{"Fx1", Leaves::Pieces}}}},
    {{},
     {.name = "SetAttributeValue",
      .user = CKU_USER,
      .arrange =
          [](const Scene& scene) {
              const CK_OBJECT_HANDLE target = scene.Object("target");
              return [&, target] { scene.session.Set(target, {{CKA_VALUE, kNewValue}}); };
          },
      .touched = {"target"},
      .leaves = {{"Quarn", Leaves::OldNewOrNothing},
                 {"QuarnSecure", Leaves::OldNewOrNothing},
                 {"Fx2", Leaves::OldNewOrNothing},
                 {"Store", Leaves::OldNewOrNothing},
                 {"Fx1T0", Leaves::CutShort}}}},
    {{},
     {.name = "DestroyObject",
      .user = CKU_USER,
      .arrange =
          [](const Scene& scene) {
              const CK_OBJECT_HANDLE target = scene.Object("target");
              return [&, target] { scene.session.Destroy(target); };
          },
      .touched = {"target"}}},
    {{"Quarn", "QuarnSecure", "Fx1", "Fx2"},
     {.name = "GenerateKeyPair",
      .user = CKU_USER,
      .arrange = [](const Scene& scene) { return [&] { scene.kind.GenerateKeyPair(scene.session, "made"); }; },
      .touched = {"made"},
      .leaves = {{"Quarn", Leaves::Pieces},
                 {"QuarnSecure", Leaves::Pieces},
                 {"Fx1", Leaves::Pieces},
                 {"Fx2", Leaves::Pieces}}}},
    {{"Quarn", "QuarnSecure", "Fx1", "Fx2"},
     {.name = "DestroyPrivateKey",
      .user = CKU_USER,
      .arrange =
          [](const Scene& scene) {
              const CK_OBJECT_HANDLE key = scene.Object("key", CKO_PRIVATE_KEY);
              return [&, key] { scene.session.Destroy(key); };
          },
      .touched = {"key"},
      .leaves = {{"Quarn", Leaves::Pieces}, {"QuarnSecure", Leaves::Pieces}}}},
    {{"Quarn", "QuarnSecure"},
     {.name = "GenerateSecretKey",
      .user = CKU_USER,
      .arrange =
          [](const Scene& scene) {
              return [&] {
                  scene.session.GenerateKey(CKM_AES_KEY_GEN,
                                            {{CKA_TOKEN, true}, {CKA_LABEL, "made"}, {CKA_VALUE_LEN, 32}});
              };
          },
      .touched = {"made"}}},
    {{"Fx2"},
     {.name = "GenerateSecretKey",
      .user = CKU_SO,
      .arrange =
          [](const Scene& scene) {
              return [&] {
                  scene.session.GenerateKey(CKM_GOST28147_KEY_GEN, {{CKA_TOKEN, true},
                                                                    {CKA_PRIVATE, true},
                                                                    {CKA_LABEL, "made"},
                                                                    {CKA_GOST28147_PARAMS, OID::kGost28147CryptoProA}});
              };
          },
      .touched = {"made"}}},
    {{"Fx1"},
     {.name = "DeriveTokenKey",
      .user = CKU_USER,
      .arrange =
          [](const Scene& scene) {
              const CK_OBJECT_HANDLE base = scene.Object("key", CKO_PRIVATE_KEY);
              auto peer = std::make_shared<Bytes>(scene.session.Get(scene.Object("key", CKO_PUBLIC_KEY), CKA_VALUE));
              auto ukm = std::make_shared<Bytes>(Counting(8, 1));
              return [&, base, peer, ukm] {
                  const Mechanism agreement{
                      CKM_GOSTR3410_DERIVE,
                      CK_GOSTR3410_DERIVE_PARAMS{CKD_NULL, Ptr(*peer), Len(*peer), Ptr(*ukm), Len(*ukm)}};
                  scene.session.Derive(agreement, base,
                                       {{CKA_CLASS, CKO_SECRET_KEY},
                                        {CKA_KEY_TYPE, CKK_GOST28147},
                                        {CKA_TOKEN, true},
                                        {CKA_LABEL, "made"}});
              };
          },
      .touched = {"made"},
      .leaves = {{"Fx1", Leaves::Pieces}}}},
    {{},
     {.name = "SetLabel",
      .user = CKU_USER,
      .arrange = [](const Scene& scene) { return [&] { scene.token.Control(VK_CTRL_SET_LABEL, AsBytes(kNewLabel)); }; },
      .newLabel = kNewLabel}},
    {{"Quarn", "QuarnSecure"},
     {.name = "UnlockUserPin",
      .arrange =
          [](const Scene& scene) {
              // The last try, so that the PIN is locked.
              scene.card.Get<sim::QuarnApplet>().Object(sim::quarn::id::kUserPin).triesLeft = 1;
              EXPECT_NE(CKR_OK, RvOf([&] { scene.session.Login(CKU_USER, kWrongPin); }));
              scene.session.Login(CKU_SO, kSoPin);
              return [&] { scene.token.Control(VK_CTRL_PKI_UNLOCK_USER_PIN); };
          },
      .effect = [](const Scene& scene) { return std::to_string(scene.kind.UsedTries(scene.card).front()); },
      .redo = [](const Token& token) { token.Control(VK_CTRL_PKI_UNLOCK_USER_PIN); }}},
    {{"Quarn", "QuarnSecure"},
     {.name = "EraseCard",
      .user = CKU_SO,
      .arrange = [](const Scene& scene) { return [&] { scene.token.Control(VK_CTRL_PKI_ERASE_CARD); }; },
      .erases = true}},
    {{"Fx2"},
     {.name = "SetPuk",
      .user = CKU_SO,
      .arrange =
          [](const Scene& scene) {
              return [&] { scene.token.ControlRecord(VK_CTRL_FX2_SET_PUK, PukInfo{nullptr, 0, Ptr("puk-puk"), 7}); };
          },
      .effect = OnCard<sim::Fx2Applet>([](const sim::Fx2Applet& applet) {
          return ToHex(applet.puk.value) + (applet.pukEnabled ? " enabled" : " disabled");
      })}},
    {{"Fx2"},
     {.name = "SetUserPinPolicy",
      .user = CKU_SO,
      .arrange =
          [](const Scene& scene) {
              return [&] { scene.token.ControlRecord(VK_CTRL_FX2_SET_USER_PIN_POLICY, PinPolicy{{1, 0, 1, 0, 0}, 3}); };
          },
      .effect = OnCard<sim::Fx2Applet>([](const sim::Fx2Applet& applet) {
          return std::to_string(applet.userPin.maxTries) + " tries, policy " + std::to_string(applet.userPin.policy);
      })}},
    {{"Fx2"},
     {.name = "CreateChannelKeyPair",
      .user = CKU_SO,
      .arrange =
          [](const Scene& scene) {
              return [&] {
                  scene.token.ControlRecord(VK_CTRL_FX2_CREATE_SM_KEY_PAIR,
                                            *Mechanism(CKM_GOSTR3410, OID::kGostR3410CryptoProA).Get());
              };
          },
      .effect = OnCard<sim::Fx2Applet>([](const sim::Fx2Applet& applet) {
          return applet.channelKey && !applet.channelKey->point.empty() ? "a pair" : "none"; // of random keys
      })}},
    {{"Fx2"},
     {.name = "SetSignaturePin",
      .user = CKU_USER,
      .arrange =
          [](const Scene& scene) {
              return [&] {
                  scene.token.ControlRecord(VK_CTRL_FX2_UNBLOCK_PIN, PukInfo{nullptr, 0, Ptr("signing"), 7});
              };
          },
      .effect = OnCard<sim::Fx2Applet>([](const sim::Fx2Applet& applet) { return ToHex(applet.signaturePin.value); })}},
    {{"Quarn", "QuarnSecure"},
     {.name = "ImportPrivateKey",
      .user = CKU_USER,
      .arrange = [](const Scene& scene) { return [&] { scene.session.Create(ImportedKey("made")); }; },
      .touched = {"made"},
      .leaves = {{"Quarn", Leaves::Pieces}, {"QuarnSecure", Leaves::Pieces}}}},
    {{"Quarn", "QuarnSecure"},
     {.name = "CertificateJoinsContainer",
      .user = CKU_USER,
      .arrange =
          [](const Scene& scene) {
              scene.session.Create(ImportedKey("joined"));
              return [&] {
                  scene.session.Create({{CKA_CLASS, CKO_CERTIFICATE},
                                        {CKA_TOKEN, true},
                                        {CKA_CERTIFICATE_TYPE, CKC_X_509},
                                        {CKA_LABEL, "made"},
                                        {CKA_ID, "joined"},
                                        {CKA_SUBJECT, "subject"},
                                        {CKA_VALUE, Counting(700)}});
              };
          },
      .touched = {"made", "joined"}}},
    {{"Fx2"},
     {.name = "ImportSecretKey",
      .user = CKU_SO,
      .arrange =
          [](const Scene& scene) {
              return [&] {
                  scene.session.Create({{CKA_CLASS, CKO_SECRET_KEY},
                                        {CKA_KEY_TYPE, CKK_GOST28147},
                                        {CKA_TOKEN, true},
                                        {CKA_PRIVATE, true},
                                        {CKA_LABEL, "made"},
                                        {CKA_GOST28147_PARAMS, OID::kGost28147CryptoProA},
                                        {CKA_VALUE, Counting(32, 0x40)}});
              };
          },
      .touched = {"made"}}},
    {{"Fx2"},
     {.name = "UnwrapKey",
      .user = CKU_USER,
      .arrange =
          [](const Scene& scene) {
              const Template both{{CKA_TOKEN, true}, {CKA_LABEL, "transport"}, {CKA_WRAP, true}, {CKA_UNWRAP, true}};
              const KeyHandles pair =
                  scene.session.GenerateKeyPair(CKM_GOSTR3410_KEY_PAIR_GEN,
                                                both.With({{CKA_VERIFY, true},
                                                           {CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProA},
                                                           {CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro}}),
                                                both.With({{CKA_PRIVATE, true}, {CKA_SIGN, true}, {CKA_DERIVE, true}}));
              // The card's own agreement of the pair with itself, with the newest key's secret.
              const sim::fx2::CardKey& own = scene.card.Get<sim::Fx2Applet>().keys.rbegin()->second;
              const Bytes ukm = Counting(8, 1);
              const sim::Bytes kek = sim::gost::Agree(sim::fx2::kCurve, own.edition, own.secret, own.point, ukm);
              auto wrapped = std::make_shared<Bytes>(
                  ToBytes(sim::gost::WrapKey(sim::gost::SBox::Z, kek, ukm, Counting(32, 0x60))));
              return [&, pair, wrapped] {
                  scene.session.Unwrap(
                      {CKM_GOSTR3410_KEY_WRAP, CK_GOSTR3410_KEY_WRAP_PARAMS{nullptr, 0, nullptr, 0, pair.privateKey}},
                      pair.publicKey, *wrapped, {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GOST28147}});
              };
          },
      .touched = {"transport"},
      .effect = OnCard<sim::Fx2Applet>([](const sim::Fx2Applet& applet) { return ToHex(applet.sessionKey); })}},
    {{"Fx2"},
     {.name = "LoginWithPuk",
      .arrange =
          [](const Scene& scene) {
              scene.session.Login(CKU_SO, kSoPin);
              scene.token.ControlRecord(VK_CTRL_FX2_SET_PUK, PukInfo{nullptr, 0, Ptr(kPuk), Len(kPuk)});
              scene.session.Logout();
              EXPECT_FAILS(CKR_PIN_INCORRECT, scene.session.Login(CKU_USER, kWrongPin));
              return [&] { scene.session.Login(CKU_VK_USER4, kPuk); };
          },
      .effect = OnCard<sim::Fx2Applet>(
          [](const sim::Fx2Applet& applet) { return std::to_string(applet.unlockCount) + " unlocks"; })}},
    {{"Fx1"},
     {.name = "SetCompressedValue",
      .user = CKU_USER,
      .arrange =
          [](const Scene& scene) {
              const CK_OBJECT_HANDLE packed = scene.Object("packed");
              return [&, packed] { scene.session.Set(packed, {{CKA_VALUE, Scrambled(3000, 2)}}); };
          },
      .touched = {"packed"},
      .leaves = {{"Fx1T0", Leaves::SearchesFail}}}},
    {{"Fx1"},
     {.name = "StirGenerator",
      .user = CKU_USER,
      .arrange = [](const Scene& scene) { return [&] { scene.token.Control(VK_CTRL_INIT_FX1_PRNG); }; },
      .leaves = {{"Fx1", Leaves::Pieces}}}}, // the temporary key pair
};

// The change of a row, on the kinds that have it.
const Change* ChangeOn(const Row& row, const TokenKind& kind)
{
    const bool has = row.kinds.empty() || std::ranges::count(row.kinds, std::string_view(kind.Family())) != 0;
    return has ? &row.change : nullptr;
}

class PulledCard : public ModuleTest, public testing::WithParamInterface<KindAndCall<Change>>
{
public:
    const TokenKind& kind = *GetParam().kind;
    const Change& change = *GetParam().call;
    const Leaves leaves = [this] {
        // A variant's own entry, else that of its family.
        for (const std::string_view name : {kind.Name(), kind.Family()}) {
            const auto own = std::ranges::find(change.leaves, name, [](const auto& entry) { return entry.first; });
            if (own != change.leaves.end())
                return own->second;
        }
        return Leaves::OldOrNew;
    }();

    // On a card with a public, a private and a target data object, a key pair where the kind has keys, and on FX1
    // a compressed data object.
    PulledCard() : m_Card(kind.MakeCard())
    {
        Initialize();
        Insert(m_Card);
        {
            const Session session = Session::AsUser();
            CreateStartingObjects(kind, session, kOldValue);
            if (std::string_view(kind.Family()) == "Fx1")
                session.Create(DataObject("packed", Scrambled(1500, 1)).With({{CKA_COMPRESSED, true}}));
        }
        m_Pins = {{Record(CKU_USER), kUserPin}, {Record(CKU_SO), kSoPin}};
        m_Start = LookAt(kUserPin);
        Pull();
        m_Restore = kind.Keep(*m_Card);
    }

    // Puts the card as it was after the set-up into the reader, and calls. The fault strikes the n-th command
    // from the call's start, unless n is 0. Returns what the call returned.
    CK_RV Attempt(size_t n, const sim::Hook& fault = {}) { return Attempt(n, fault, false); }
    // As if the card had gone just before the call, before the module has seen it go.
    CK_RV AttemptWithCardGone() { return Attempt(0, {}, true); }

    CK_RV Attempt(size_t n, const sim::Hook& fault, bool gone)
    {
        m_Restore();
        m_Card->ClearCommands();
        Insert(m_Card);

        const Session session;
        if (change.user)
            session.Login(*change.user, *change.user == CKU_SO ? kSoPin : kUserPin);
        const Scene scene{session, token, kind, *m_Card};
        const std::function<void()> call = change.arrange(scene);
        m_Tries = kind.UsedTries(*m_Card);
        if (change.effect)
            m_EffectBefore = change.effect(scene);
        m_Card->ClearCommands();
        if (n != 0)
            m_Card->FailAt(n, fault);
        if (gone)
            sim::service::Fail(sim::service::Call::BeginTransaction, SCARD_W_REMOVED_CARD, sim::service::kAlways);
        const CK_RV rv = RvOf(call);
        sim::service::Fail(sim::service::Call::BeginTransaction, SCARD_S_SUCCESS, 0);
        m_Commands = m_Card->CountCommands();
        m_Card->ClearFaults();
        m_TriesAfter = kind.UsedTries(*m_Card);
        if (change.effect)
            m_EffectAfter = change.effect(scene);
        return rv;
    }

    // The PIN that the card holds for the user or the SO.
    std::string_view PinOf(CK_USER_TYPE user)
    {
        const auto known = m_Pins.find(Record(user));
        if (known == m_Pins.end())
            throw std::runtime_error("the card holds a PIN that the test does not know");
        return known->second;
    }

    Look LookAt(std::string_view userPin) const
    {
        const Session session = Session::AsUser(0, userPin);
        return {DescribeAll(session), token.Label(), Record(CKU_USER), Record(CKU_SO)};
    }

    Bytes Record(CK_USER_TYPE user) const
    {
        try {
            return kind.PinRecord(*m_Card, user);
        } catch (const std::out_of_range&) {
            return {}; // no such PIN at the moment
        }
    }

    void ExpectNoTrySpent() const
    {
        const std::vector<int> now = kind.UsedTries(*m_Card);
        ASSERT_EQ(now.size(), m_Tries.size());
        for (size_t pin = 0; pin < now.size(); ++pin)
            EXPECT_LE(now[pin], m_Tries[pin]) << "PIN " << pin;
    }

    bool Searchable()
    {
        return RvOf([&] { DescribeAll(Session::AsUser(0, PinOf(CKU_USER))); }) == CKR_OK;
    }

    bool Touches(const std::string& label) const { return std::ranges::count(change.touched, label) != 0; }

    // What the call may leave of the objects that it touches, and nothing else changed.
    void ExpectOnlyTouchedObjectsChanged(const Description& now, const Description& done) const
    {
        Description kept;
        std::ranges::copy_if(now, std::back_inserter(kept), [&](const auto& object) { return !Touches(object.first); });
        Description before;
        std::ranges::copy_if(m_Start.objects, std::back_inserter(before),
                             [&](const auto& object) { return !Touches(object.first); });
        if (leaves == Leaves::Pieces) {
            Description pieces;
            std::ranges::set_difference(kept, before, std::back_inserter(pieces));
            for (const auto& piece : pieces)
                EXPECT_TRUE(IsPiece(piece)) << piece.first << ": " << piece.second;
            std::erase_if(kept, [&](const auto& object) { return std::ranges::count(pieces, object) != 0; });
        }
        EXPECT_EQ(kept, before);

        if (leaves == Leaves::Pieces)
            return; // whatever is left of them must be possible to destroy
        for (const std::string& label : change.touched) {
            const auto state = [&](const Description& objects) {
                Description found;
                std::ranges::copy_if(objects, std::back_inserter(found),
                                     [&](const auto& object) { return object.first == label; });
                return found;
            };
            std::vector<Description> allowed{state(m_Start.objects), state(done)};
            if (leaves == Leaves::OldNewOrNothing)
                allowed.emplace_back();
            if (leaves == Leaves::CutShort && IsCutShort(state(now), state(done)))
                continue;
            EXPECT_THAT(allowed, Contains(state(now))) << label;
        }
    }

    // An object that the call may have begun, with none of the labels that the test gives.
    bool IsPiece(const std::pair<std::string, std::string>& object) const
    {
        return (object.first.empty() || object.first == "-") && std::ranges::count(m_Start.objects, object) == 0;
    }

    // Logs in, makes and removes an object, signs with the key pair if the call left it alone, and destroys what
    // the call may have left in pieces.
    void ExpectUsable(std::string_view userPin, bool keyKept = true) const
    {
        const Session session = Session::AsUser(0, userPin);
        session.Destroy(session.Create(DataObject("probe", "made afterwards")));
        if (kind.HasKeys() && keyKept && !Touches("key")) {
            const Scene scene{session, token, kind, *m_Card};
            const Bytes hash = Counting(32, 0x21);
            const Bytes signature = kind.Sign(session, scene.Object("key", CKO_PRIVATE_KEY), hash);
            EXPECT_TRUE(kind.Verifies(session, scene.Object("key", CKO_PUBLIC_KEY), hash, signature));
        }
        if (leaves != Leaves::Pieces)
            return;
        for (const CK_OBJECT_HANDLE object : session.Find()) {
            const std::string label = LabelOf(session, object);
            if (Touches(label) || IsPiece({label, Describe(session, object)}))
                session.Destroy(object);
        }
    }

    const Token token;

protected:
    std::shared_ptr<sim::Card> m_Card;
    std::function<void()> m_Restore;
    std::map<Bytes, std::string_view> m_Pins; // by the card's record of them
    Look m_Start;
    std::vector<int> m_Tries;      // used before the call
    std::vector<int> m_TriesAfter; // and after it
    std::string m_EffectBefore;
    std::string m_EffectAfter;
    size_t m_Commands = 0; // of the last call
};

TEST_P(PulledCard, FailsTheCallCostsNoTryAndLeavesTheRestWhole)
{
    // The call once undisturbed, to learn its commands and what it leaves.
    ASSERT_RV(CKR_OK, Attempt(0));
    const size_t commands = m_Commands;
    ASSERT_GT(commands, 0u);
    const std::vector<int> doneTries = m_TriesAfter;
    const std::string oldEffect = m_EffectBefore;
    const std::string doneEffect = m_EffectAfter;
    if (change.effect) {
        ASSERT_NE(doneEffect, oldEffect) << "the call changed nothing";
    }
    if (change.newUserPin)
        m_Pins.emplace(Record(CKU_USER), *change.newUserPin);
    if (change.newSoPin)
        m_Pins.emplace(Record(CKU_SO), *change.newSoPin);
    const std::string_view doneUserPin = change.erases ? kUserPin : PinOf(CKU_USER);
    const Look done = change.erases ? Look{} : LookAt(doneUserPin);
    Pull();

    // Before the call, before each command, and at last after the last one, whose answer is then lost.
    for (size_t n = 0; n <= commands + 1 && !HasFatalFailure(); ++n) {
        const bool afterLast = n > commands;
        SCOPED_TRACE(n == 0 ? testing::Message() << "card gone before the call"
                            : testing::Message() << "card pulled " << (afterLast ? "after" : "before") << " command "
                                                 << std::min(n, commands) << " of " << commands);
        CK_RV rv = CKR_OK;
        if (n == 0) {
            rv = AttemptWithCardGone();
            EXPECT_EQ(m_Commands, 0u);
            EXPECT_RV(CKR_GENERAL_ERROR, rv);
        } else {
            rv = afterLast ? Attempt(commands, sim::fault::VanishAfter()) : Attempt(n, sim::fault::VanishBefore());
            ASSERT_GE(m_Commands, std::min(n, commands)) << "the call took another way";
            // Unless the card had done all that the call needed.
            if (rv != CKR_OK) {
                EXPECT_RV(CKR_FUNCTION_FAILED, rv);
            }
        }
        if (rv == CKR_OK) {
            EXPECT_EQ(m_TriesAfter, doneTries);
            EXPECT_EQ(m_EffectAfter, doneEffect);
        } else if (change.failureKeepsOld || n == 0) {
            EXPECT_EQ(m_EffectAfter, oldEffect);
        } else {
            EXPECT_THAT(m_EffectAfter, AnyOf(oldEffect, doneEffect));
        }
        Settle();
        Insert(m_Card);
        ExpectNoTrySpent();

        if (change.erases || (leaves == Leaves::SearchesFail && rv != CKR_OK && !Searchable())) {
            EXPECT_NE(rv, CKR_OK);
            token.Init(kSoPin, "Again");
            EXPECT_EQ(token.Label(), "Again");
            Session::AsSo().InitPin(kUserPin);
            m_Pins.emplace(Record(CKU_USER), kUserPin);
            ExpectUsable(PinOf(CKU_USER), false);
        } else {
            if (rv != CKR_OK && change.redo) {
                const Session so = Session::AsSo();
                change.redo(token);
            }
            // Each PIN is the old or the new one.
            const std::string_view userPin = PinOf(CKU_USER);
            PinOf(CKU_SO);
            const Look now = LookAt(userPin);
            if (rv == CKR_OK) {
                EXPECT_EQ(now.objects, done.objects);
                EXPECT_EQ(now.userPin, done.userPin);
                EXPECT_EQ(now.soPin, done.soPin);
            } else {
                ExpectOnlyTouchedObjectsChanged(now.objects, done.objects);
            }
            if (rv == CKR_OK)
                EXPECT_EQ(now.label, done.label);
            else
                EXPECT_THAT(now.label, AnyOf(m_Start.label, done.label));
            ExpectUsable(userPin);
        }
        Pull();
    }
}

INSTANTIATE_TEST_SUITE_P(, PulledCard, testing::ValuesIn(CallsOnEachKind<Change>(kChanges, ChangeOn)),
                         testing::PrintToStringParamName());

} // namespace
} // namespace vk::test
