// The server's side of the key exchange, with messages that OpenSSL's client never sends.
#include "TlsTest.h"

#include "Extensions/ClientKey.h"
#include "Extensions/Der.h"
#include "Support/LogCapture.h"
#include "Tools/Tlv.h"
#include "sim/Gost.h"

#include <openssl/err.h>

namespace vk::test::tls {
namespace {

namespace gost = sim::gost;

// Used at two levels: for the transport parameters and for the ephemeral key inside them.
constexpr TlvTag kContext0{TlvClass::Context, 0};

// Keeps the parts of a key transport message separate, so that a test can spoil one and encode the
// rest unchanged.
struct Message
{
    Bytes Encode() const
    {
        const auto octets = [](ByteView value) { return EncodeTlv(kTagOctetString, false, value); };
        // The key is held as a complete public key structure. Its outer tag is replaced with the
        // context tag, and an empty key leaves the field out altogether.
        const Bytes key = ephemeralKey.empty() ? Bytes() : EncodeTlv(kContext0, true, DecodeTlv(ephemeralKey).value);
        return EncodeSequence({EncodeSequence({octets(encryptedKey), octets(mac)}),
                               EncodeTlv(kContext0, true, Concat({paramSet, key, octets(ukm)}))});
    }

    Bytes encryptedKey;
    Bytes mac;
    // Already encoded with tag and length, unlike the octet strings, since Encode inserts it as it
    // is.
    Bytes paramSet;
    Bytes ephemeralKey;
    Bytes ukm;
};

class TlsKeyTransportTest : public TlsTest
{
public:
    // From here on OpenSSL's operations with this key go to the token through the binding.
    TlsKeyTransportTest() { BindToToken(key.Get(), binding); }
    // Refused messages leave errors in the thread's queue, where later tests would find them.
    ~TlsKeyTransportTest() override { ERR_clear_error(); }

    // The secret for our key, from `other` as the ephemeral pair.
    Message Wrap(gost::SBox box = gost::SBox::A, ByteView paramSet = OID::kGost28147CryptoProA) const
    {
        // The same 8 bytes serve the key agreement, the diversification and the wrapping, and
        // travel in the message so that the receiver can repeat all three.
        const Bytes ukm = Counting(8, 1);
        const OpenSSLWrapper context(EVP_PKEY_CTX_new(other.key.Get(), nullptr));
        Bytes agreed(32);
        size_t size = agreed.size();
        EXPECT_TRUE(EVP_PKEY_derive_init(context.Get()) > 0 &&
                    EVP_PKEY_CTX_ctrl(context.Get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, Ptr(ukm)) > 0 &&
                    EVP_PKEY_derive_set_peer(context.Get(), key.Get()) > 0 &&
                    EVP_PKEY_derive(context.Get(), agreed.data(), &size) > 0);
        const sim::Bytes wrapped = gost::WrapKey(box, gost::Diversify(box, agreed, ukm), ukm, secret);
        // Skips the first 8 bytes of the wrapped key, then takes 32 of encrypted secret and the
        // final 4 of mac.
        return {ToBytes(ByteView(wrapped).subspan(8, 32)), ToBytes(ByteView(wrapped).last(4)), ToBytes(paramSet),
                ToDer(i2d_PUBKEY, other.key.Get()), ukm};
    }

    // As OpenSSL's server goes about it. Nothing comes of a message that is refused.
    Bytes Decrypt(ByteView message, const SoftwareIdentity* client = nullptr)
    {
        const OpenSSLWrapper context(EVP_PKEY_CTX_new(key.Get(), nullptr));
        EXPECT_GT(EVP_PKEY_decrypt_init(context.Get()), 0);
        if (client)
            EVP_PKEY_derive_set_peer(context.Get(), X509_get0_pubkey(client->certificate.Get()));
        Bytes result(32);
        size_t size = result.size();
        if (EVP_PKEY_decrypt(context.Get(), result.data(), &size, message.data(), message.size()) <= 0)
            return {};
        // Asks whether the client's key took the place of an ephemeral one. A refused message
        // returns earlier and leaves the flag as it was, so read it only after a success.
        clientProvedItsKey = EVP_PKEY_CTX_ctrl(context.Get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 2, nullptr) > 0;
        return result;
    }

    const Bytes secret = Counting(32, 0x40);
    // The binding below points to this list, so a test can remove a function after the key is
    // bound. It must be declared before the binding.
    CK_FUNCTION_LIST functions = Functions();
    const TokenKeyBinding binding{TokenSession(session, &functions), own.keys.privateKey};
    // Taken from the certificate and therefore public only; the private half is used through the
    // binding.
    const OpenSSLWrapper<EVP_PKEY> key{X509_get_pubkey(FromDer(d2i_X509, own.der, CKR_GENERAL_ERROR).Get())};
    bool clientProvedItsKey = false;
};

TEST_F(TlsKeyTransportTest, SecretIsUnwrappedUnderTheMessagesParameterSet)
{
    // The box and the identifier must name the same set, or the receiver would unwrap with other
    // tables than the sender.
    EXPECT_EQ(Decrypt(Wrap(gost::SBox::B, OID::kGost28147CryptoProB).Encode()), secret);
    EXPECT_EQ(Decrypt(Wrap(gost::SBox::Z, Hex("0609 2A8503070102050101")).Encode()), secret);
}

TEST_F(TlsKeyTransportTest, OnlyAnExchangeWithTheCertificatesKeyStandsForASignature)
{
    const SoftwareIdentity stranger;
    Message message = Wrap();
    EXPECT_EQ(Decrypt(message.Encode(), &stranger), secret);
    EXPECT_FALSE(clientProvedItsKey);

    // Without an ephemeral key the client's certificate has to supply the public key. Wrap used
    // the pair of `other`, so no client or a stranger yields nothing, and only `other` recovers
    // the secret and proves its key.
    message.ephemeralKey.clear();
    EXPECT_EQ(Decrypt(message.Encode()), Bytes());
    EXPECT_EQ(Decrypt(message.Encode(), &stranger), Bytes());
    EXPECT_EQ(Decrypt(message.Encode(), &other), secret);
    EXPECT_TRUE(clientProvedItsKey);
}

TEST_F(TlsKeyTransportTest, MalformedMessageNeverReachesTheCard)
{
    const Message sound = Wrap();
    std::vector<Bytes> messages;
    const auto with = [&](Bytes Message::*field, const Bytes& value) {
        Message message = sound;
        message.*field = value;
        messages.push_back(message.Encode());
    };
    for (const auto field : {&Message::encryptedKey, &Message::mac, &Message::ukm}) {
        // Tries each field empty, one byte short and one byte long; for the 4-byte mac that is 0,
        // 3 and 5.
        for (const size_t size : {size_t{0}, (sound.*field).size() - 1, (sound.*field).size() + 1})
            with(field, Counting(size));
    }
    with(&Message::paramSet, ToBytes(OID::kGostR3411CryptoPro));
    Bytes offCurve = sound.ephemeralKey;
    offCurve.back() ^= 1;
    with(&Message::ephemeralKey, offCurve);
    with(&Message::ephemeralKey, ToDer(i2d_PUBKEY, SoftwareIdentity("B").key.Get()));
    with(&Message::ephemeralKey, ToDer(i2d_PUBKEY, SoftwareIdentity("A", NID_id_GostR3410_2012_512).key.Get()));
    // Adds every shorter prefix. The byte is removed before the push, so the first is one byte
    // short and the last is empty.
    for (Bytes cut = sound.Encode(); !cut.empty(); messages.push_back(cut))
        cut.pop_back();

    card.ClearCommands();
    // With `other` as the client, a missing ephemeral key alone would not be a reason to refuse.
    for (const Bytes& message : messages)
        EXPECT_EQ(Decrypt(message, &other), Bytes()) << ToHex(message);
    EXPECT_EQ(card.CountCommands(), 0U);
}

TEST_F(TlsKeyTransportTest, AgreedKeyIsDestroyedEvenIfItCannotBeRead)
{
    const LogCapture log;
    const size_t objects = session.Find().size();
    // The agreed key can now be created on the token but not read. The object count must still
    // return to its earlier value.
    functions.C_GetAttributeValue = nullptr;
    EXPECT_EQ(Decrypt(Wrap().Encode()), Bytes());
    EXPECT_TRUE(log.Contains("Failed to read session key attribute value. rc=00000054"));
    EXPECT_EQ(session.Find().size(), objects);

    // Restores the whole list first, since otherwise the failed read would hide the failed
    // deletion. The object can't be removed this time, so no count is compared.
    functions = Functions();
    functions.C_DestroyObject = nullptr;
    EXPECT_EQ(Decrypt(Wrap().Encode()), Bytes());
    EXPECT_TRUE(log.Contains("Failed to delete session key object. rc=00000054"));
}

} // namespace
} // namespace vk::test::tls
