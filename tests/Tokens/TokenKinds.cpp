#include "Tokens/TokenKinds.h"

#include "Tools/OID.h"
#include "sim/Crypto.h"
#include "sim/DataStore/DataStoreApplet.h"
#include "sim/Ferrox/FerroxApplet.h"
#include "sim/Ferrox2/Fx2Applet.h"
#include "sim/Quarn/QuarnApplet.h"

#include <openssl/ecdsa.h>
#include <openssl/x509.h>

namespace vk::test {
namespace {

constexpr ByteView kPrime256v1 = "06 08 2A 86 48 CE 3D 03 01 07"_hex;
constexpr ByteView kEcPublicKeyInfo =
    "30 59 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07 03 42 00"_hex;
constexpr ByteView kGostPublicKeyInfo = "30 63 30 1C 06 06 2A 85 03 02 02 13 30 12"_hex;
constexpr ByteView kGostPublicKeyTail = "03 43 00 04 40"_hex;

std::optional<Bytes> Read(const Session& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    try {
        return session.Get(object, type);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::string Shown(const std::optional<Bytes>& value)
{
    return value ? ToHex(*value) : "-";
}

sim::Key PublicKeyFrom(ByteView info)
{
    const uint8_t* next = info.data();
    return sim::Key(d2i_PUBKEY(nullptr, &next, static_cast<long>(info.size())));
}

bool PublicKeyVerifies(const sim::Key& key, ByteView hash, ByteView signature)
{
    if (!key)
        return false;
    const sim::KeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr));
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_verify(context.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
}

// The OpenSSL judges.
bool EcdsaVerifies(ByteView point, ByteView hash, ByteView signature)
{
    const size_t half = signature.size() / 2;
    ECDSA_SIG* parsed = ECDSA_SIG_new();
    ECDSA_SIG_set0(parsed, sim::ToBigNum(signature.first(half)).release(),
                   sim::ToBigNum(signature.subspan(half)).release());
    Bytes der(static_cast<size_t>(i2d_ECDSA_SIG(parsed, nullptr)));
    uint8_t* end = der.data();
    i2d_ECDSA_SIG(parsed, &end);
    ECDSA_SIG_free(parsed);
    return PublicKeyVerifies(PublicKeyFrom(Concat({kEcPublicKeyInfo, point})), hash, der);
}

bool GostVerifies(ByteView value, ByteView hash, ByteView signature)
{
    const Bytes info =
        Concat({kGostPublicKeyInfo, OID::kGostR3410CryptoProA, OID::kGostR3411CryptoPro, kGostPublicKeyTail, value});
    return PublicKeyVerifies(PublicKeyFrom(info), hash, signature);
}

template <class Applet>
std::function<void()> KeepApplet(sim::Card& card)
{
    auto& applet = card.Get<Applet>();
    return [&applet, kept = applet] { applet = kept; };
}

class QuarnKind : public TokenKind
{
public:
    QuarnKind(const char* name, sim::quarn::Agreement agreement) : m_Name(name), m_Agreement(agreement) {}

    const char* Name() const override { return m_Name; }
    const char* Family() const override
    {
        return m_Agreement == sim::quarn::Agreement::DiffieHellman ? "QuarnSecure" : m_Name;
    }
    std::shared_ptr<sim::Card> MakeCard() const override
    {
        sim::ApplySettings("quarn");
        return sim::quarn::MakeReadyCard({.secureMessaging = m_Agreement});
    }
    std::vector<Bytes> SettingSecrets() const override
    {
        return {ToBytes(sim::FromHex(sim::quarn::kBuiltinPin)), ToBytes(sim::FromHex(sim::quarn::kInternalPin))};
    }
    std::function<void()> Keep(sim::Card& card) const override { return KeepApplet<sim::QuarnApplet>(card); }
    std::vector<int> UsedTries(sim::Card& card) const override
    {
        auto& applet = card.Get<sim::QuarnApplet>();
        std::vector<int> used;
        for (const uint16_t pin : {sim::quarn::id::kUserPin, sim::quarn::id::kSo}) {
            const auto object = applet.files.find(sim::quarn::ChildPath(sim::quarn::MasterPath(), pin));
            used.push_back(object == applet.files.end() ? 0 : object->second.maxTries - object->second.triesLeft);
        }
        return used;
    }
    Bytes PinRecord(sim::Card& card, CK_USER_TYPE user) const override
    {
        auto& applet = card.Get<sim::QuarnApplet>();
        return ToBytes(applet.Object(user == CKU_SO ? sim::quarn::id::kSo : sim::quarn::id::kUserPin).data);
    }

    bool HasKeys() const override { return true; }
    KeyHandles GenerateKeyPair(const Session& session, std::string_view label) const override
    {
        return session.GenerateKeyPair(CKM_EC_KEY_PAIR_GEN,
                                       {{CKA_TOKEN, true}, {CKA_LABEL, label}, {CKA_EC_PARAMS, kPrime256v1}},
                                       {{CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_SIGN, true}, {CKA_LABEL, label}});
    }
    CK_MECHANISM_TYPE HashSignature() const override { return CKM_ECDSA; }
    bool Verifies(const Session& session, CK_OBJECT_HANDLE publicKey, ByteView hash, ByteView signature) const override
    {
        return EcdsaVerifies(session.Get(publicKey, CKA_EC_POINT), hash, signature);
    }

private:
    const char* m_Name;
    sim::quarn::Agreement m_Agreement;
};

class Fx1Kind : public TokenKind
{
public:
    explicit Fx1Kind(sim::Protocol protocol = sim::Protocol::T1) : m_Protocol(protocol) {}

    const char* Name() const override { return m_Protocol == sim::Protocol::T1 ? "Fx1" : "Fx1T0"; }
    const char* Family() const override { return "Fx1"; }
    std::shared_ptr<sim::Card> MakeCard() const override { return sim::fx1::MakeReadyCard({.protocol = m_Protocol}); }
    std::function<void()> Keep(sim::Card& card) const override { return KeepApplet<sim::FerroxApplet>(card); }
    std::vector<int> UsedTries(sim::Card& card) const override
    {
        const auto& applet = card.Get<sim::FerroxApplet>();
        return {applet.userPin.failures, applet.soPin.failures};
    }
    Bytes PinRecord(sim::Card& card, CK_USER_TYPE user) const override
    {
        const auto& applet = card.Get<sim::FerroxApplet>();
        return ToBytes(user == CKU_SO ? applet.soPin.value : applet.userPin.value);
    }

    bool HasKeys() const override { return true; }
    KeyHandles GenerateKeyPair(const Session& session, std::string_view label) const override
    {
        return session.GenerateKeyPair(
            CKM_GOSTR3410_KEY_PAIR_GEN,
            {{CKA_TOKEN, true},
             {CKA_LABEL, label},
             {CKA_VERIFY, true},
             {CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProA},
             {CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro}},
            {{CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_DERIVE, true}, {CKA_LABEL, label}});
    }
    CK_MECHANISM_TYPE HashSignature() const override { return CKM_GOSTR3410; }
    bool Verifies(const Session& session, CK_OBJECT_HANDLE publicKey, ByteView hash, ByteView signature) const override
    {
        return GostVerifies(session.Get(publicKey, CKA_VALUE), hash, signature);
    }

private:
    sim::Protocol m_Protocol;
};

class Fx2Kind : public TokenKind
{
public:
    const char* Name() const override { return "Fx2"; }
    std::shared_ptr<sim::Card> MakeCard() const override { return sim::fx2::MakeReadyCard(); }
    std::function<void()> Keep(sim::Card& card) const override { return KeepApplet<sim::Fx2Applet>(card); }
    std::vector<int> UsedTries(sim::Card& card) const override
    {
        const auto& applet = card.Get<sim::Fx2Applet>();
        return {applet.userPin.failedTries, applet.soPin.failedTries, applet.signaturePin.failedTries,
                applet.puk.failedTries};
    }
    Bytes PinRecord(sim::Card& card, CK_USER_TYPE user) const override
    {
        const auto& applet = card.Get<sim::Fx2Applet>();
        return ToBytes(user == CKU_SO ? applet.soPin.value : applet.userPin.value);
    }

    bool HasKeys() const override { return true; }
    KeyHandles GenerateKeyPair(const Session& session, std::string_view label) const override
    {
        return session.GenerateKeyPair(CKM_GOSTR3410_KEY_PAIR_GEN,
                                       {{CKA_TOKEN, true},
                                        {CKA_LABEL, label},
                                        {CKA_VERIFY, true},
                                        {CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProA},
                                        {CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro}},
                                       {{CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_SIGN, true}, {CKA_LABEL, label}});
    }
    CK_MECHANISM_TYPE HashSignature() const override { return CKM_GOSTR3410; }
    bool Verifies(const Session& session, CK_OBJECT_HANDLE publicKey, ByteView hash, ByteView signature) const override
    {
        return GostVerifies(session.Get(publicKey, CKA_VALUE), hash, signature);
    }
};

class StoreKind : public TokenKind
{
public:
    const char* Name() const override { return "Store"; }
    std::shared_ptr<sim::Card> MakeCard() const override
    {
        sim::ApplySettings("store");
        return sim::store::MakeReadyCard();
    }
    std::vector<Bytes> SettingSecrets() const override
    {
        return {ToBytes(sim::FromHex(sim::store::kFirstCredential)),
                ToBytes(sim::FromHex(sim::store::kSecondCredential))};
    }
    bool InitPinSetsPin() const override { return false; }
    std::function<void()> Keep(sim::Card& card) const override { return KeepApplet<sim::DataStoreApplet>(card); }
    std::vector<int> UsedTries(sim::Card& card) const override
    {
        const auto& applet = card.Get<sim::DataStoreApplet>();
        return {applet.userPin.failures, applet.soPin.failures};
    }
    Bytes PinRecord(sim::Card& card, CK_USER_TYPE user) const override
    {
        const auto& applet = card.Get<sim::DataStoreApplet>();
        return ToBytes(user == CKU_SO ? applet.soPin.value : applet.userPin.value);
    }
};

} // namespace

std::string Describe(const Session& session, CK_OBJECT_HANDLE object)
{
    const std::optional<Bytes> type = Read(session, object, CKA_CLASS);
    const CK_OBJECT_CLASS objectClass = type ? BytesToLong(*type) : CK_UNAVAILABLE_INFORMATION;
    const bool hasValue = objectClass == CKO_DATA || objectClass == CKO_CERTIFICATE;
    return Shown(type) + " " + Shown(Read(session, object, CKA_PRIVATE)) + " " + Shown(Read(session, object, CKA_ID)) +
           " " + Shown(Read(session, object, hasValue ? CKA_VALUE : CKA_KEY_TYPE));
}

std::string LabelOf(const Session& session, CK_OBJECT_HANDLE object)
{
    const std::optional<Bytes> label = Read(session, object, CKA_LABEL);
    return label ? std::string(AsText(*label)) : "-";
}

Description DescribeAll(const Session& session)
{
    Description objects;
    for (const CK_OBJECT_HANDLE object : session.Find())
        objects.emplace_back(LabelOf(session, object), Describe(session, object));
    std::ranges::sort(objects);
    return objects;
}

Template DataObject(std::string_view label, std::string_view value, bool isPrivate)
{
    return {{CKA_CLASS, CKO_DATA},
            {CKA_TOKEN, true},
            {CKA_PRIVATE, isPrivate},
            {CKA_LABEL, label},
            {CKA_VALUE, Text(value)}};
}

void CreateStartingObjects(const TokenKind& kind, const Session& session, std::string_view targetValue)
{
    session.Create(DataObject("public", "for anybody"));
    session.Create(DataObject("private", "for the user", true));
    session.Create(DataObject("target", targetValue));
    if (kind.HasKeys())
        kind.GenerateKeyPair(session, "key");
}

KeyHandles TokenKind::GenerateKeyPair(const Session& /*session*/, std::string_view /*label*/) const
{
    throw std::logic_error("this kind of token has no keys");
}

CK_MECHANISM_TYPE TokenKind::HashSignature() const
{
    throw std::logic_error("this kind of token has no keys");
}

Bytes TokenKind::Sign(const Session& session, CK_OBJECT_HANDLE privateKey, ByteView hash) const
{
    return session.Sign(HashSignature(), privateKey, hash);
}

bool TokenKind::Verifies(const Session& /*session*/, CK_OBJECT_HANDLE /*publicKey*/, ByteView /*hash*/,
                         ByteView /*signature*/) const
{
    throw std::logic_error("this kind of token has no keys");
}

const std::vector<const TokenKind*>& TokenKinds()
{
    static const QuarnKind quarn("Quarn", sim::quarn::Agreement::None);
    static const QuarnKind secureQuarn("QuarnSecure", sim::quarn::Agreement::EllipticCurve);
    static const Fx1Kind fx1;
    static const Fx2Kind fx2;
    static const StoreKind store;
    static const std::vector<const TokenKind*> kinds{&quarn, &secureQuarn, &fx1, &fx2, &store};
    return kinds;
}

const std::vector<const TokenKind*>& VariantKinds()
{
    static const QuarnKind dhQuarn("QuarnSecureDh", sim::quarn::Agreement::DiffieHellman);
    static const Fx1Kind fx1(sim::Protocol::T0);
    static const std::vector<const TokenKind*> kinds{&dhQuarn, &fx1};
    return kinds;
}

std::string KindName(const testing::TestParamInfo<const TokenKind*>& test)
{
    return test.param->Name();
}

void PrintTo(const Look& look, std::ostream* out)
{
    *out << "label \"" << look.label << "\", PINs " << ToHex(look.userPin) << " and " << ToHex(look.soPin);
    for (const auto& [label, object] : look.objects)
        *out << "\n  " << label << ": " << object;
}

} // namespace vk::test
