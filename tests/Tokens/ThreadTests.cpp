// Threads that share tokens, and two applets of one card, while another card comes and goes.
#include "Support/StartingLine.h"
#include "Tokens/TokenKinds.h"
#include "sim/Crypto.h"
#include "sim/Quarn/QuarnApplet.h"

#include <mutex>
#include <thread>

namespace vk::test {
namespace {

using testing::AnyOf;

constexpr const char* kComingAndGoing = "Test reader 2";
constexpr int kSignatures = 12; // by each signer
constexpr int kRounds = 12;     // of the others

// What a card that went away leaves to those who were using it: a failed transaction gives CKR_GENERAL_ERROR, a
// failed command CKR_FUNCTION_FAILED.
const auto kGone = AnyOf(CKR_OK, CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED,
                         CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED);

const TokenKind& KindNamed(std::string_view name)
{
    for (const TokenKind* kind : TokenKinds()) {
        if (kind->Name() == name)
            return *kind;
    }
    throw std::invalid_argument("no such kind of token");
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

    // FX2 and Quarn on one card, FX1 on another, and a data store that comes and goes.
    TokenThreads()
    {
        sim::ApplySettings("quarn");
        sim::ApplySettings("store");
        const auto both = sim::MakeCard("fx2");
        both->Add<sim::QuarnApplet>().Personalise({});
        Insert(both);
        Insert(sim::MakeCard("fx1"), kSecondReader);
        Insert(m_Store, kComingAndGoing);
        Initialize();
        Settle();
    }

    // Logs in for good, and makes a key pair.
    Signer Prepare(CK_SLOT_ID slot, std::string_view kind)
    {
        Signer signer{slot, &KindNamed(kind)};
        Session& session = m_Logins.emplace_back(Session::AsUser(slot));
        signer.keys = signer.kind->GenerateKeyPair(session, kind);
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

    // On the tokens that stay, and on the one that comes and goes.
    void Search(const std::vector<Signer>& signers) const
    {
        for (int round = 0; round < kRounds; ++round) {
            for (const Signer& signer : signers) {
                const Session session(signer.slot);
                EXPECT_EQ(session.Find({{CKA_LABEL, signer.kind->Name()}}).size(), 2u);
            }
            EXPECT_THAT(RvOf([] { Session(3, kReadOnly).Find(); }), kGone);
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
            EXPECT_THAT(RvOf([&] { EXPECT_EQ(Session(3, kReadOnly).Digest(CKM_SHA256, data), sha); }), kGone);
        }
    }

    void ComeAndGo() const
    {
        for (int round = 0; round < kRounds; ++round) {
            sim::service::Pull(kComingAndGoing);
            ASSERT_TRUE(sim::service::WaitUntilWatched());
            sim::service::Insert(kComingAndGoing, m_Store);
            ASSERT_TRUE(sim::service::WaitUntilWatched());
        }
    }

    const std::vector<Signature>& Signatures() const { return m_Signatures; }

private:
    const std::shared_ptr<sim::Card> m_Store = sim::MakeCard("store");
    std::vector<Session> m_Logins;
    std::mutex m_Mutex;
    std::vector<Signature> m_Signatures; // under m_Mutex
};

TEST_F(TokenThreads, SignSearchAndDigestWhileACardComesAndGoes)
{
    for (const auto& [slot, model] :
         {std::pair{0, "Velkor GOST 2"}, {1, "Velkor Quarn"}, {2, "Pravel GOST"}, {3, "Velkor DS"}})
        ASSERT_EQ(Unpadded(Token(slot).Info().model), model);
    const std::vector<Signer> signers = {Prepare(0, "Fx2"), Prepare(1, "Quarn"), Prepare(2, "Fx1")};

    const std::pair<const char*, std::function<void()>> jobs[] = {
        {"FX2 signer", [&] { Sign(signers[0]); }},
        {"FX2 signer", [&] { Sign(signers[0]); }},
        {"Quarn signer", [&] { Sign(signers[1]); }},
        {"Quarn signer", [&] { Sign(signers[1]); }},
        {"FX1 signer", [&] { Sign(signers[2]); }},
        {"searcher", [&] { Search(signers); }},
        {"digester", [&] { Digest(); }},
        {"card that comes and goes", [&] { ComeAndGo(); }},
    };
    {
        StartingLine start(std::size(jobs));
        std::vector<std::jthread> threads;
        for (const auto& [name, job] : jobs) {
            threads.emplace_back([&] {
                start.ArriveAndWait();
                EXPECT_FAILS(CKR_OK, job()) << name;
            });
        }
    }

    ASSERT_EQ(Signatures().size(), 5u * kSignatures);
    for (const Signature& signature : Signatures()) {
        const Signer& signer = *signature.signer;
        EXPECT_TRUE(signer.kind->Verifies(Session(signer.slot), signer.keys.publicKey, signature.hash, signature.value))
            << signer.kind->Name();
    }
}

} // namespace
} // namespace vk::test
