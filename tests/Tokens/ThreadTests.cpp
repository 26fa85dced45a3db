// Eight threads that sign, search and digest on shared and separate slots, two applets of one card among them, while
// cards come and go: one that is only searched and digested on, and one that a thread is signing on.
#include "Support/StartingLine.h"
#include "Tokens/TokenKinds.h"
#include "sim/Crypto.h"
#include "sim/Quarn/QuarnApplet.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace vk::test {
namespace {

using testing::AnyOf;

constexpr const char* kStoreReader = "Test reader 2";
constexpr const char* kSignedOnReader = "Test reader 3";
constexpr CK_SLOT_ID kStoreSlot = 3;
constexpr CK_SLOT_ID kSignedOnSlot = 4;
constexpr int kSignatures = 12;         // by each signer whose card stays
constexpr int kRounds = 12;             // of the searcher and the digester, and of the cards that come and go
constexpr int kAttempts = 10 * kRounds; // of the signer whose card comes and goes

// What a card that went away leaves to those who were using it: a failed transaction gives CKR_GENERAL_ERROR, a
// failed command CKR_FUNCTION_FAILED, and a session that outlived its card CKR_SESSION_HANDLE_INVALID.
const auto kRemoved = AnyOf(CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED, CKR_TOKEN_NOT_PRESENT,
                            CKR_SLOT_ID_INVALID, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED, CKR_USER_NOT_LOGGED_IN);
// Session handles are numbered by slot and place. A handle that outlived its card may already name a session that
// another thread opened on the card's return, where the key's handle is unknown; and another thread's handle of the
// card's last stay may end the session that took it over, so that the login found there is one that outlived it.
const auto kRemovedUnderASigner =
    AnyOf(kRemoved, CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID, CKR_SESSION_CLOSED, CKR_USER_ALREADY_LOGGED_IN);
// A search or a digest may also be done before the card goes or after it is back; its result is checked then. Its own
// stale handle may name another thread's session, with an operation of its own.
const auto kGone = AnyOf(CKR_OK, kRemovedUnderASigner, CKR_OPERATION_ACTIVE, CKR_OPERATION_NOT_INITIALIZED);

const TokenKind& KindNamed(std::string_view name)
{
    for (const TokenKind* kind : TokenKinds()) {
        if (kind->Name() == name)
            return *kind;
    }
    throw std::invalid_argument("no such kind of token");
}

Template KeyNamed(CK_OBJECT_CLASS keyClass, const TokenKind& kind)
{
    return {{CKA_CLASS, keyClass}, {CKA_LABEL, kind.Name()}};
}

class TokenThreads : public ModuleTest
{
public:
    struct Signer
    {
        CK_SLOT_ID slot;
        const TokenKind* kind;
        KeyHandles keys{};
    };

    struct Signature
    {
        const Signer* signer;
        Bytes hash;
        Bytes value;
    };

    // FX2 and Quarn on one card, FX1 on another, a data store and a Quarn card with secure messaging that come and go.
    TokenThreads()
    {
        sim::ApplySettings("quarn");
        sim::ApplySettings("store");
        const auto both = sim::MakeCard("fx2");
        both->Add<sim::QuarnApplet>().Personalise({});
        Insert(both);
        Insert(sim::MakeCard("fx1"), kSecondReader);
        Insert(m_Store, kStoreReader);
        Insert(m_SignedOn, kSignedOnReader);
        Initialize();
        Settle();
    }

    // Makes a key pair, and stays logged in unless the signer must log in again after each return of the card.
    Signer Prepare(CK_SLOT_ID slot, std::string_view kind)
    {
        Signer signer{slot, &KindNamed(kind)};
        Session login = Session::AsUser(slot);
        signer.keys = signer.kind->GenerateKeyPair(login, kind);
        if (slot != kSignedOnSlot)
            m_Logins.push_back(std::move(login));
        return signer;
    }

    void Sign(const Signer& signer)
    {
        const Session session(signer.slot);
        for (int i = 0; i < kSignatures; ++i) {
            const Bytes hash = ToBytes(sim::Random(32));
            const Bytes value = signer.kind->Sign(session, signer.keys.privateKey, hash);
            const std::lock_guard lock(m_Mutex);
            m_Signatures.push_back({&signer, hash, value});
        }
    }

    // A pulled card may cost the attempt under way and the session; the signer then waits for the card to come back,
    // opens a new session, logs in and goes on. The card stays in until it has signed on it once more, and it makes its
    // last signature after the card's last return.
    void SignWhileTheCardComesAndGoes(const Signer& signer)
    {
        std::optional<Session> session;
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        int openedIn = 0;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const auto state = CardState();
            const int returns = state.first;
            const int since = session ? openedIn : returns;
            const CK_RV rv = RvOf([&] {
                if (!session) {
                    session = Session::AsUser(signer.slot);
                    openedIn = returns;
                    const Handles keys = session->Find(KeyNamed(CKO_PRIVATE_KEY, *signer.kind));
                    ASSERT_EQ(keys.size(), 1u);
                    key = keys.front();
                }
                const Bytes hash = ToBytes(sim::Random(32));
                const Bytes value = signer.kind->Sign(*session, key, hash);
                const std::lock_guard lock(m_Mutex);
                m_Signatures.push_back({&signer, hash, value});
                m_SignedAfter = returns;
                m_Changed.notify_all();
            });
            if (rv == CKR_OK && state.second)
                return;
            if (rv == CKR_OK)
                continue;
            EXPECT_THAT(rv, kRemovedUnderASigner) << RvName(rv);
            session.reset();
            std::unique_lock lock(m_Mutex);
            // The card may have stayed in since this session was opened (see above): then there is nothing to wait for.
            if (m_CardIn && m_Returns == since)
                continue;
            m_Changed.wait(lock, [&] { return m_Returns > since || m_MoverDone; });
        }
        ADD_FAILURE() << "no signature after the card's last return";
    }

    // On the tokens that stay, and on those that come and go.
    void Search(const std::vector<Signer>& signers) const
    {
        for (int round = 0; round < kRounds; ++round) {
            for (const Signer& signer : signers) {
                if (signer.slot == kSignedOnSlot) {
                    EXPECT_THAT(RvOf([&] {
                                    const Session session(signer.slot);
                                    EXPECT_EQ(session.Find(KeyNamed(CKO_PUBLIC_KEY, *signer.kind)).size(), 1u);
                                }),
                                kGone);
                    continue;
                }
                const Session session(signer.slot);
                EXPECT_EQ(session.Find({{CKA_LABEL, signer.kind->Name()}}).size(), 2u);
            }
            EXPECT_THAT(RvOf([] { Session(kStoreSlot, kReadOnly).Find(); }), kGone);
        }
    }

    // On the cards and on the host. FX2 loses what it computes whenever the other applet of its card is used.
    void Digest() const
    {
        const Bytes data = ToBytes(sim::Random(1000));
        const Bytes gost94 = ToBytes(sim::Digest("md_gost94", data));
        const Bytes gost2012 = ToBytes(sim::Digest("md_gost12_256", data));
        const Bytes sha = ToBytes(sim::Digest("sha256", data));
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_EQ(Session(2, kReadOnly).Digest(CKM_GOSTR3411, data, 300), gost94);
            EXPECT_EQ(Session(1, kReadOnly).Digest(CKM_SHA256, data, 300), sha);
            EXPECT_THAT(RvOf([&] { EXPECT_EQ(Session(0, kReadOnly).Digest(CKM_GOSTR3411_12_256, data), gost2012); }),
                        AnyOf(CKR_OK, CKR_FUNCTION_FAILED));
            for (const CK_SLOT_ID slot : {kStoreSlot, kSignedOnSlot})
                EXPECT_THAT(RvOf([&] { EXPECT_EQ(Session(slot, kReadOnly).Digest(CKM_SHA256, data, 300), sha); }),
                            kGone);
        }
    }

    // Pulls both cards and puts them back, and each time waits for a signature on the returned card.
    void ComeAndGo()
    {
        for (int round = 0; round < kRounds; ++round) {
            {
                const std::lock_guard lock(m_Mutex);
                m_CardIn = false;
            }
            sim::service::Pull(kSignedOnReader);
            sim::service::Pull(kStoreReader);
            ASSERT_TRUE(sim::service::WaitUntilWatched());
            sim::service::Insert(kStoreReader, m_Store);
            sim::service::Insert(kSignedOnReader, m_SignedOn);
            ASSERT_TRUE(sim::service::WaitUntilWatched());
            std::unique_lock lock(m_Mutex);
            ++m_Returns;
            m_CardIn = true;
            m_Changed.notify_all();
            m_Changed.wait(lock, [&] { return m_SignedAfter == m_Returns || m_SignerDone; });
        }
    }

    // Neither waits for the other any more.
    void MoverDone()
    {
        const std::lock_guard lock(m_Mutex);
        m_MoverDone = true;
        m_Changed.notify_all();
    }
    void SignerDone()
    {
        const std::lock_guard lock(m_Mutex);
        m_SignerDone = true;
        m_Changed.notify_all();
    }

    const std::vector<Signature>& Signatures() const { return m_Signatures; }

private:
    // How often the card that is signed on has come back, and whether that was the last time.
    std::pair<int, bool> CardState()
    {
        const std::lock_guard lock(m_Mutex);
        return {m_Returns, m_MoverDone};
    }

    const std::shared_ptr<sim::Card> m_Store = sim::MakeCard("store");
    const std::shared_ptr<sim::Card> m_SignedOn = KindNamed("QuarnSecure").MakeCard();
    std::vector<Session> m_Logins;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    // Under m_Mutex:
    std::vector<Signature> m_Signatures;
    int m_Returns = 0;
    bool m_CardIn = true;
    int m_SignedAfter = -1; // the last return after which a signature began
    bool m_MoverDone = false;
    bool m_SignerDone = false;
};

TEST_F(TokenThreads, SignSearchAndDigestWhileCardsComeAndGo)
{
    for (const auto& [slot, model] : {std::pair{0, "Velkor GOST 2"},
                                      {1, "Velkor Quarn"},
                                      {2, "Pravel GOST"},
                                      {3, "Velkor DS"},
                                      {4, "Velkor Quarn"}})
        ASSERT_EQ(Unpadded(Token(slot).Info().model), model);
    const std::vector<Signer> signers = {Prepare(0, "Fx2"), Prepare(1, "Quarn"), Prepare(2, "Fx1"),
                                         Prepare(kSignedOnSlot, "QuarnSecure")};

    const std::pair<const char*, std::function<void()>> jobs[] = {
        {"FX2 signer", [&] { Sign(signers[0]); }},
        {"FX2 signer", [&] { Sign(signers[0]); }},
        {"Quarn signer", [&] { Sign(signers[1]); }},
        {"Quarn signer", [&] { Sign(signers[1]); }},
        {"FX1 signer", [&] { Sign(signers[2]); }},
        {"signer on the card that comes and goes",
         [&] {
             SignWhileTheCardComesAndGoes(signers[3]);
             SignerDone();
         }},
        {"searcher", [&] { Search(signers); }},
        {"digester", [&] { Digest(); }},
    };
    {
        StartingLine start(std::size(jobs) + 1);
        std::vector<std::jthread> threads;
        for (const auto& [name, job] : jobs) {
            threads.emplace_back([&] {
                start.ArriveAndWait();
                EXPECT_FAILS(CKR_OK, job()) << name;
            });
        }
        start.ArriveAndWait();
        EXPECT_FAILS(CKR_OK, ComeAndGo());
        MoverDone();
    }

    // At least one after each return of the card that comes and goes, and one after the last.
    std::map<const Signer*, int> made;
    for (const Signature& signature : Signatures())
        ++made[signature.signer];
    EXPECT_EQ(made[&signers[0]], 2 * kSignatures);
    EXPECT_EQ(made[&signers[1]], 2 * kSignatures);
    EXPECT_EQ(made[&signers[2]], kSignatures);
    EXPECT_GT(made[&signers[3]], kRounds);
    for (const Signer& signer : signers) {
        const Session session(signer.slot);
        const CK_OBJECT_HANDLE publicKey = session.FindOne(KeyNamed(CKO_PUBLIC_KEY, *signer.kind));
        for (const Signature& signature : Signatures()) {
            if (signature.signer == &signer) {
                EXPECT_TRUE(signer.kind->Verifies(session, publicKey, signature.hash, signature.value))
                    << signer.kind->Name();
            }
        }
    }
}

} // namespace
} // namespace vk::test
