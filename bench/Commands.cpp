// On a physical card the time goes into the commands, so these are counted and not timed.
#include "Bench.h"

#include "Tools/OID.h"
#include "sim/Quarn/QuarnApplet.h"

#include <cstdio>

namespace vk::bench {
namespace {

// Counts the commands that a login, a signature and a search send to the card, both on first use
// and when repeated. ReportCommands pairs each card with a Signer, or with null where no key pair
// is made. ReportToken then has Fill store the objects under one ModuleWithCard and counts under a
// second, with C_Finalize in between. Only the card object carries over, so the first figures
// belong to a module that has just started.
struct Signer
{
    CK_MECHANISM_TYPE generation;
    Template parameters;
    CK_MECHANISM_TYPE signature;
};

// Two objects: a key pair where the token can sign, data elsewhere.
void Fill(const Signer* signer)
{
    const Session session = Session::AsUser();
    const Template open{{CKA_TOKEN, true}, {CKA_PRIVATE, false}};
    const Template secret{{CKA_TOKEN, true}, {CKA_PRIVATE, true}};
    if (signer) {
        const Template id{{CKA_ID, "key"}};
        session.GenerateKeyPair(signer->generation, open.With(id).With(signer->parameters),
                                secret.With(id).With({{CKA_SIGN, true}}));
    } else {
        const Template data{{CKA_CLASS, CKO_DATA}, {CKA_VALUE, Bytes(64)}};
        session.Create(open.With(data));
        session.Create(secret.With(data));
    }
    session.Logout();
}

void ReportToken(const char* name, const std::shared_ptr<sim::Card>& card, const Signer* signer)
{
    {
        const ModuleWithCard module(card);
        Fill(signer);
    }

    const ModuleWithCard module(card);
    const Session session;
    // Clearing comes first, so commands sent between two counts, such as those of FindOne or
    // Logout, are left out.
    const auto count = [&](const auto& work) {
        card->ClearCommands();
        work();
        return card->CountCommands();
    };
    const auto twice = [&](
                           const auto& work, const std::function<void()>& between = [] {}) {
        // The first count needs a statement of its own, because C++ leaves the order of the
        // operands of + open. Counts of 12 and then 5 give "12 / 5".
        const size_t first = count(work);
        between();
        return std::to_string(first) + " / " + std::to_string(count(work));
    };

    // The logout in between makes the second login possible. That second login stays in force, and
    // the search and the signature below depend on it to reach the private objects.
    const std::string login = twice([&] { session.Login(); }, [&] { session.Logout(); });
    const std::string search = twice([&] { session.Find(); });
    std::string signature = "-";
    if (signer) {
        const CK_OBJECT_HANDLE key = session.FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}});
        signature = twice([&] { session.Sign(signer->signature, key, Bytes(32, 1)); });
    }
    std::printf("| %s | %s | %s | %s |\n", name, login.c_str(), signature.c_str(), search.c_str());
}

} // namespace

void ReportCommands()
{
    const Signer rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, {{CKA_MODULUS_BITS, 2048}}, CKM_RSA_PKCS};
    const Signer gost{
        CKM_GOSTR3410_KEY_PAIR_GEN,
        {{CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProA}, {CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro}},
        CKM_GOSTR3410};

    std::puts("| Commands, the first time / later | Login | Signature | Search |\n|---|--:|--:|--:|");
    ReportToken("Quarn", ReadyCard("quarn"), &rsa);
    ReportToken("Quarn with secure messaging",
                sim::quarn::MakeReadyCard({.secureMessaging = sim::quarn::Agreement::EllipticCurve}), &rsa);
    ReportToken("FX1", ReadyCard("fx1"), &gost);
    ReportToken("FX2", ReadyCard("fx2"), &gost);
    ReportToken("Data store", ReadyCard("store"), nullptr);
}

} // namespace vk::bench
