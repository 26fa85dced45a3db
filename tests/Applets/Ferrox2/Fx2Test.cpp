/*
 * Builds the two sides that the token tests compare: host keys whose signing, verification and key
 * agreement run in OpenSSL, and helpers that drive the module's session against the simulated
 * card. A host key is generated whole or rebuilt from a 64-byte public value, and its token
 * template can be passed to Import. Import and LoadSessionKey switch roles on the shared session
 * and leave the user logged in. LoadSessionKey joins both sides: a key agreed on the host wraps
 * what the card then unwraps.
 */
#include "Applets/Ferrox2/Fx2Test.h"

#include "Tools/Tlv.h"

namespace vk::test {
namespace {

void Must(int result)
{
    if (result <= 0)
        throw std::runtime_error("OpenSSL has failed");
}

template <class Object>
Bytes Der(const Object* object, int (*encode)(const Object*, unsigned char**))
{
    Bytes der(static_cast<size_t>(encode(object, nullptr)));
    // The encoder moves the pointer past what it wrote, so it gets a copy and the buffer's start
    // stays in place.
    uint8_t* cursor = der.data();
    Must(encode(object, &cursor));
    return der;
}

EVP_PKEY* Generate(const Edition& edition, const char* curve)
{
    const OpenSSLWrapper context(EVP_PKEY_CTX_new_id(edition.keyType, sim::GostEngine()));
    Must(EVP_PKEY_keygen_init(context.Get()));
    Must(EVP_PKEY_CTX_ctrl_str(context.Get(), "paramset", curve));
    EVP_PKEY* key = nullptr;
    Must(EVP_PKEY_keygen(context.Get(), &key));
    return key;
}

// Puts the value into a SubjectPublicKeyInfo, which OpenSSL can parse. The prefix 00 04 40 stands
// for no unused bits, then an OCTET STRING of 0x40 = 64 bytes, so the value must have exactly that
// length.
EVP_PKEY* Decode(const Edition& edition, ByteView value)
{
    const Bytes parameters = EncodeSequence({ToBytes(OID::kGostR3410CryptoProA), ToBytes(edition.digestOid)});
    const Bytes der = EncodeSequence({EncodeSequence({ToBytes(edition.keyOid), parameters}),
                                      EncodeTlv(kTagBitString, false, Concat({"00 04 40"_hex, value}))});
    const uint8_t* cursor = der.data();
    return d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
}

Template GostParameters(const Edition& edition)
{
    return {{CKA_GOSTR3410_PARAMS, OID::kGostR3410CryptoProA}, {CKA_GOSTR3411_PARAMS, edition.digestOid}};
}

} // namespace

OpenSSLKey::OpenSSLKey(const Edition& edition, const char* curve) : m_Edition(edition), m_Key(Generate(edition, curve))
{
}

OpenSSLKey::OpenSSLKey(const Edition& edition, ByteView value) : m_Edition(edition), m_Key(Decode(edition, value)) {}

Bytes OpenSSLKey::PublicValue() const
{
    const Bytes der = Der(Get(), i2d_PUBKEY);
    return ToBytes(ByteView(der).last(64));
}

// Needs a generated key, since one decoded from a public value has no private number.
Bytes OpenSSLKey::PrivateValue() const
{
    return ToBytes(sim::FromBigNum(EC_KEY_get0_private_key(static_cast<const EC_KEY*>(EVP_PKEY_get0(Get()))), 32));
}

Template OpenSSLKey::TokenObject() const
{
    return GostParameters(m_Edition).With({{CKA_CLASS, CKO_PUBLIC_KEY},
                                           {CKA_KEY_TYPE, CKK_GOSTR3410},
                                           {CKA_TOKEN, true},
                                           {CKA_VERIFY, true},
                                           {CKA_WRAP, true},
                                           {CKA_UNWRAP, true},
                                           {CKA_VALUE, PublicValue()}});
}

Bytes OpenSSLKey::Sign(ByteView data) const
{
    const OpenSSLWrapper context(EVP_MD_CTX_new());
    Must(EVP_DigestSignInit(context.Get(), nullptr, sim::DigestByName(m_Edition.digestName), nullptr, Get()));
    Bytes signature(64);
    size_t size = signature.size();
    Must(EVP_DigestSign(context.Get(), signature.data(), &size, data.data(), data.size()));
    return signature;
}

bool OpenSSLKey::Verifies(ByteView data, ByteView signature) const
{
    const OpenSSLWrapper context(EVP_MD_CTX_new());
    Must(EVP_DigestVerifyInit(context.Get(), nullptr, sim::DigestByName(m_Edition.digestName), nullptr, Get()));
    // A wrong signature gives 0 and other errors may give a negative number; both mean false here.
    return EVP_DigestVerify(context.Get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

Bytes OpenSSLKey::Agree(const OpenSSLKey& peer, ByteView ukm) const
{
    const OpenSSLWrapper context(EVP_PKEY_CTX_new(Get(), nullptr));
    Must(EVP_PKEY_derive_init(context.Get()));
    // The UKM travels as the IV control and must be set before the derivation. The -1 values leave
    // key type and operation unrestricted.
    Must(EVP_PKEY_CTX_ctrl(context.Get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()), Ptr(ukm)));
    Must(EVP_PKEY_derive_set_peer(context.Get(), peer.Get()));
    Bytes key(32);
    size_t size = key.size();
    Must(EVP_PKEY_derive(context.Get(), key.data(), &size));
    return key;
}

// The subject's key may belong to another pair than the one that signs. Subject and issuer names
// are equal either way.
Bytes OpenSSLKey::Certify(EVP_PKEY* subject) const
{
    const OpenSSLWrapper certificate(X509_new());
    X509_NAME* name = X509_get_subject_name(certificate.Get());
    Must(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, Ptr("Test"), 4, -1, 0));
    Must(X509_set_issuer_name(certificate.Get(), name));
    Must(ASN1_INTEGER_set(X509_get_serialNumber(certificate.Get()), 1));
    X509_gmtime_adj(X509_getm_notBefore(certificate.Get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.Get()), 3600);
    Must(X509_set_pubkey(certificate.Get(), subject));
    // Signing comes last because the signature covers the fields set above.
    Must(X509_sign(certificate.Get(), Get(), sim::DigestByName(m_Edition.digestName)));
    return Der(certificate.Get(), i2d_X509);
}

Template Fx2Test::Data(std::string_view label, ByteView value)
{
    return {{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_LABEL, label}, {CKA_VALUE, value}};
}

Template Fx2Test::SecretKey(ByteView value)
{
    return {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GOST28147},
            {CKA_TOKEN, true},           {CKA_SIGN, true},
            {CKA_VERIFY, true},          {CKA_GOST28147_PARAMS, OID::kGost28147CryptoProA},
            {CKA_VALUE, value}};
}

Template Fx2Test::UnwrappedKey()
{
    return {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GOST28147}};
}

Mechanism Fx2Test::Transport(CK_OBJECT_HANDLE ownKey)
{
    return {CKM_GOSTR3410_KEY_WRAP, CK_GOSTR3410_KEY_WRAP_PARAMS{nullptr, 0, nullptr, 0, ownKey}};
}

Session Fx2Test::Open()
{
    // This call initialises the session member after card and token, by order of declaration, so
    // the card is inserted before the module starts.
    Initialize();
    return Session();
}

void Fx2Test::StartOver()
{
    session.Close();
    Restart();
    session = Session::AsUser();
}

// The caller's attributes are applied after the defaults, so that a test can replace one, as with
// CKA_TOKEN set to false.
KeyHandles Fx2Test::GeneratePair(const Edition& edition, const Template& both, const Template& privateOnly) const
{
    const Template common = Template{{CKA_TOKEN, true}, {CKA_WRAP, true}, {CKA_UNWRAP, true}}.With(both);
    return session.GenerateKeyPair(
        CKM_GOSTR3410_KEY_PAIR_GEN, common.With(GostParameters(edition)).With({{CKA_VERIFY, true}}),
        common.With({{CKA_PRIVATE, true}, {CKA_SIGN, true}, {CKA_DERIVE, true}}).With(privateOnly));
}

CK_OBJECT_HANDLE Fx2Test::Import(const Template& key) const
{
    // The result of this plain call is ignored, as nobody may be logged in at this point.
    C_Logout(session);
    session.Login(CKU_SO, kSoPin);
    const CK_OBJECT_HANDLE handle = session.Create(key);
    session.Logout();
    session.Login();
    return handle;
}

CK_OBJECT_HANDLE Fx2Test::LoadSessionKey(ByteView value)
{
    const OpenSSLKey sender;
    // Import runs first because it ends with the user logged in, which generating the pair
    // requires.
    const CK_OBJECT_HANDLE senderKey = Import(sender.TokenObject());
    const KeyHandles own = GeneratePair();
    const Bytes ukm = Counting(8, 1);
    // Both sides reach the same key: the host from the sender's private key and the card's public
    // one, the card from its own private key and the imported public one.
    const Bytes kek = sender.Agree({k2001, session.Get(own.publicKey, CKA_VALUE)}, ukm);
    return session.Unwrap(Transport(own.privateKey), senderKey, sim::gost::WrapKey(sim::gost::SBox::Z, kek, ukm, value),
                          UnwrappedKey());
}

CK_OBJECT_HANDLE Fx2Test::Derive(CK_OBJECT_HANDLE base, CK_OBJECT_HANDLE peer, ByteView ukm) const
{
    // The peer is passed as the bytes of its handle instead of a public value. The pointer refers
    // to the function's own parameter, which lives until the derivation has returned.
    const CK_GOSTR3410_DERIVE_PARAMS parameter{CKD_NULL, reinterpret_cast<CK_BYTE*>(&peer), sizeof peer, Ptr(ukm),
                                               Len(ukm)};
    return session.Derive({CKM_GOSTR3410_DERIVE, parameter}, base, {{CKA_CLASS, CKO_SECRET_KEY}});
}

void Fx2Test::UseChannelAtLogin(bool confirmationMode) const
{
    token.ControlRecord(VK_CTRL_FX2_SET_PROTECTED_CHANNEL, ChannelSettings{CK_TRUE, confirmationMode, 0, {}});
}

void Fx2Test::SetSignaturePin(std::string_view pin, std::string_view current) const
{
    token.ControlRecord(VK_CTRL_FX2_UNBLOCK_PIN,
                        PukInfo{current.empty() ? nullptr : Ptr(current), Len(current), Ptr(pin), Len(pin)});
}

void Fx2Test::Answer(ByteView prefix, const sim::Answer& answer)
{
    // Prefix and answer are captured by value, since the hook outlives the caller's arguments. A
    // further call replaces the hook, so one prefix is answered at a time.
    applet.intercept = [start = ToBytes(prefix), answer](const sim::Command& command, bool) {
        return sim::StartsWith(command.raw, start) ? std::optional(answer) : std::nullopt;
    };
}

} // namespace vk::test
