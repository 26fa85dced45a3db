// The kinds of token that the suites of this folder run over, and what the suites need to know of each: how its card
// is made, where the card keeps its PINs, and how its keys are made, used and judged from outside the module.
#pragma once

#include "Support/ModuleTest.h"

namespace vk::test {

// A token object as the suites compare it: class, label, identifier and privacy; of data objects and certificates
// also the value, of keys their type.
std::string Describe(const Session& session, CK_OBJECT_HANDLE object);
// "-" for an object without one.
std::string LabelOf(const Session& session, CK_OBJECT_HANDLE object);
// All objects that a search finds, as pairs of label and description, sorted.
using Description = std::vector<std::pair<std::string, std::string>>;
Description DescribeAll(const Session& session);

Template DataObject(std::string_view label, std::string_view value, bool isPrivate = false);

class TokenKind
{
public:
    virtual ~TokenKind() = default;

    virtual const char* Name() const = 0;
    // The kind that this one is a variant of: the same card on another path.
    virtual const char* Family() const { return Name(); }
    // A ready card, with the PINs kUserPin and kSoPin. Its settings are put into the environment.
    virtual std::shared_ptr<sim::Card> MakeCard() const = 0;

    // What the module takes from its settings for this card to initialise it.
    virtual std::vector<Bytes> SettingSecrets() const { return {}; }
    // Otherwise C_InitPIN succeeds and changes nothing, and initialising the token sets the SO PIN for both.
    virtual bool InitPinSetsPin() const { return true; }

    // The card's side. The card must be out of its reader for the function that Keep returns.
    virtual std::function<void()> Keep(sim::Card& card) const = 0;
    // How many tries each PIN of the card has used up.
    virtual std::vector<int> UsedTries(sim::Card& card) const = 0;
    // A PIN as the card stores it: equal records, equal PINs.
    virtual Bytes PinRecord(sim::Card& card, CK_USER_TYPE user) const = 0;

    // Keys. A kind without them keeps the defaults.
    virtual bool HasKeys() const { return false; }
    // A token key pair that signs, with this label on both halves.
    virtual KeyHandles GenerateKeyPair(const Session& session, std::string_view label) const;
    // The mechanism that signs a hash made elsewhere.
    virtual CK_MECHANISM_TYPE HashSignature() const;
    // Signs a hash of 32 bytes.
    Bytes Sign(const Session& session, CK_OBJECT_HANDLE privateKey, ByteView hash) const;
    // OpenSSL's judgement, from the public key's value.
    virtual bool Verifies(const Session& session, CK_OBJECT_HANDLE publicKey, ByteView hash, ByteView signature) const;
};

// Quarn (without and with secure messaging), FX1, FX2 and the data store.
const std::vector<const TokenKind*>& TokenKinds();
// The same cards on the other paths that they can take: Quarn with Diffie-Hellman secure messaging, FX1 on T=0.
const std::vector<const TokenKind*>& VariantKinds();
// Names the cases of a suite over TokenKinds().
std::string KindName(const testing::TestParamInfo<const TokenKind*>& test);

// What the suites of changing calls find on the card: a public, a private and a target data object, and a key pair
// labelled "key" where the kind has keys.
void CreateStartingObjects(const TokenKind& kind, const Session& session, std::string_view targetValue);

// The token as an application sees it, to compare before and after a changing call.
struct Look
{
    Description objects;
    std::string label;
    Bytes userPin;
    Bytes soPin;

    bool operator==(const Look&) const = default;
};
void PrintTo(const Look& look, std::ostream* out);

// A case of a suite that runs a table of calls over the kinds and their variants. A call has a name.
template <class Call>
struct KindAndCall
{
    const TokenKind* kind;
    const Call* call;
};

template <class Call>
void PrintTo(const KindAndCall<Call>& test, std::ostream* out)
{
    *out << test.kind->Name() << '_' << test.call->name;
}

// Each kind and variant with each call that `pick` finds for it in a row of the table, or none.
template <class Call, class Rows, class Pick>
std::vector<KindAndCall<Call>> CallsOnEachKind(const Rows& rows, const Pick& pick)
{
    std::vector<KindAndCall<Call>> cases;
    std::vector<const TokenKind*> kinds = TokenKinds();
    std::ranges::copy(VariantKinds(), std::back_inserter(kinds));
    for (const TokenKind* kind : kinds) {
        for (const auto& row : rows) {
            if (const Call* call = pick(row, *kind))
                cases.push_back({kind, call});
        }
    }
    return cases;
}

} // namespace vk::test
