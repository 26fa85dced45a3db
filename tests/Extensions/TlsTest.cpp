/*
 * Plays both ends of a TLS connection in memory, so that nothing but byte strings passes between
 * the module and OpenSSL. Connection hands records to the module's calls and gathers the output
 * through Collect, while Peer writes them into one memory BIO and empties the other after each
 * operation. Shake carries flights between the two until our end stops asking for more. The
 * identities have to exist before that: a key first, then a certificate over its public part.
 */
#include "TlsTest.h"

#include "Extensions/Der.h"

#include <openssl/err.h>

namespace vk::test::tls {
namespace {

void Expect(bool success)
{
    if (!success)
        throw std::runtime_error("OpenSSL: " + std::string(OpenSSLErrorText()));
}

OpenSSLWrapper<EVP_PKEY> GenerateKey(const char* paramSet, int keyType)
{
    const OpenSSLWrapper context(EVP_PKEY_CTX_new_id(keyType, nullptr));
    EVP_PKEY* key = nullptr;
    Expect(EVP_PKEY_keygen_init(context.Get()) > 0 && EVP_PKEY_CTX_ctrl_str(context.Get(), "paramset", paramSet) > 0 &&
           EVP_PKEY_keygen(context.Get(), &key) > 0);
    return OpenSSLWrapper(key);
}

// Signed by a key that is thrown away: no end of these connections can have a reason to trust it.
OpenSSLWrapper<X509> Certify(EVP_PKEY* key)
{
    OpenSSLWrapper certificate(X509_new());
    X509_NAME* name = X509_get_subject_name(certificate.Get());
    // The name belongs to the certificate, so the entry lands in the subject directly and is then
    // copied as the issuer. Signing comes last because the signature covers the fields set before
    // it.
    Expect(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, Ptr("Test"), -1, -1, 0) &&
           X509_set_issuer_name(certificate.Get(), name) &&
           ASN1_INTEGER_set(X509_get_serialNumber(certificate.Get()), 1) &&
           X509_gmtime_adj(X509_getm_notBefore(certificate.Get()), 0) &&
           X509_gmtime_adj(X509_getm_notAfter(certificate.Get()), 3600) && X509_set_pubkey(certificate.Get(), key) &&
           X509_sign(certificate.Get(), GenerateKey("A", NID_id_GostR3410_2001).Get(),
                     EVP_get_digestbynid(NID_id_GostR3411_94)));
    return certificate;
}

Bytes CertifyTokenKey(ByteView value, ByteView paramSet)
{
    // The lengths are fixed, so `paramSet` must be 9 bytes of DER and `value` 64. 3012 holds two
    // such identifiers (18 bytes), 301C holds 8 + 20, and 3063 covers 30 bytes of algorithm and 69
    // of bit string.
    const Bytes keyInfo =
        Concat({Hex("3063 301C 06062A8503020213 3012"), paramSet, OID::kGostR3411CryptoPro, Hex("034300 0440"), value});
    return ToDer(i2d_X509, Certify(FromDer(d2i_PUBKEY, keyInfo, CKR_GENERAL_ERROR).Get()).Get());
}

template <class Call>
Reply Collect(size_t capacity, const Call& call)
{
    Reply reply{CKR_OK, static_cast<CK_ULONG>(capacity), Bytes(capacity)};
    reply.result = call(reply.bytes.data(), &reply.length);
    // Output that fitted survives a failing call, such as an alert sent along with an error. With
    // room for 5 and 6 needed, `bytes` becomes empty while `length` still says 6.
    reply.bytes.resize(reply.length < capacity || reply.result == CKR_OK ? reply.length : 0);
    return reply;
}

OpenSSLWrapper<SSL> MakePeer(const SoftwareIdentity* identity, const char* suites)
{
    const OpenSSLWrapper context(SSL_CTX_new(TLS_method()));
    SSL_CTX_set_security_level(context.Get(), 0);
    // A server asks for a certificate because of this flag, yet a client may go on without one.
    // The callback overrules each failed verification.
    SSL_CTX_set_verify(context.Get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    Expect(SSL_CTX_set_min_proto_version(context.Get(), TLS1_VERSION) &&
           SSL_CTX_set_cipher_list(context.Get(), suites));
    if (identity) {
        Expect(SSL_CTX_use_certificate(context.Get(), identity->certificate.Get()) &&
               SSL_CTX_use_PrivateKey(context.Get(), identity->key.Get()));
    }
    OpenSSLWrapper connection(SSL_new(context.Get()));
    // The connection takes over both BIOs, the first to read from and the second to write to. It
    // also holds its own reference to the context, which may thus be released on return.
    SSL_set_bio(connection.Get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    return connection;
}

} // namespace

SoftwareIdentity::SoftwareIdentity(const char* paramSet, int keyType)
    : key(GenerateKey(paramSet, keyType)), certificate(Certify(key.Get()))
{
}

Bytes SoftwareIdentity::Der() const
{
    return ToDer(i2d_X509, certificate.Get());
}

Bytes SoftwareIdentity::PublicValue() const
{
    return ToBytes(BytesOf(X509_get0_pubkey_bitstr(certificate.Get())).last(64));
}

// Each member is built from those declared before it, so their order matters. The shared CKA_ID is
// what ties the certificate to its private key, since Connection passes no key handle.
TokenIdentity::TokenIdentity(const Session& owner, std::string_view id, ByteView paramSet)
    : session(owner),
      keys(owner.GenerateKeyPair(
          CKM_GOSTR3410_KEY_PAIR_GEN,
          {{CKA_TOKEN, true},
           {CKA_ID, id},
           {CKA_GOSTR3410_PARAMS, paramSet},
           {CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro}},
          {{CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_ID, id}, {CKA_SIGN, true}, {CKA_DERIVE, true}})),
      publicValue(owner.Get(keys.publicKey, CKA_VALUE)), der(CertifyTokenKey(publicValue, paramSet)),
      certificate(owner.Create({{CKA_CLASS, CKO_CERTIFICATE},
                                {CKA_CERTIFICATE_TYPE, CKC_X_509},
                                {CKA_TOKEN, true},
                                {CKA_ID, id},
                                {CKA_SUBJECT, Hex("3000")},
                                {CKA_VALUE, der}}))
{
}

Connection::~Connection()
{
    if (context) {
        EXPECT_RV(CKR_OK, TLSCloseConnection(context));
    }
}

Reply Connection::Step(ByteView records, size_t capacity)
{
    // A null `context` selects Begin, which fills it in for the later steps. `m_Identity` is a
    // reference, so the identity has to outlive the connection.
    return Collect(capacity, [&](CK_BYTE* out, CK_ULONG* length) {
        return context ? TLSEstablishConnectionContinue(context, Ptr(records), Len(records), out, length, m_Role)
                       : TLSEstablishConnectionBegin(&context, m_Identity.session, m_Identity.certificate, 0,
                                                     Ptr(records), Len(records), out, length, m_Role);
    });
}

Reply Connection::Encode(ByteView data, size_t capacity) const
{
    return Collect(capacity, [&](CK_BYTE* out, CK_ULONG* length) {
        return TLSEncodeData(context, Ptr(data), Len(data), out, length);
    });
}

Reply Connection::Decode(ByteView records, size_t capacity) const
{
    return Collect(capacity, [&](CK_BYTE* out, CK_ULONG* length) {
        return TLSDecodeData(context, Ptr(records), Len(records), out, length);
    });
}

Reply Connection::PeerCertificate(size_t capacity) const
{
    return Collect(capacity,
                   [&](CK_BYTE* out, CK_ULONG* length) { return TLSGetPeerCertificate(context, out, length); });
}

Reply Connection::PeerPublicValue(size_t capacity) const
{
    return Collect(capacity,
                   [&](CK_BYTE* out, CK_ULONG* length) { return TLSGetPeerPublicKeyValue(context, out, length); });
}

Peer::Peer(CK_BBOOL role, const SoftwareIdentity* identity, const char* suites)
    : m_Connection(MakePeer(identity, suites))
{
    (role == kServer ? SSL_set_accept_state : SSL_set_connect_state)(m_Connection.Get());
}

Bytes Peer::Step(ByteView records)
{
    BIO_write(SSL_get_rbio(m_Connection.Get()), records.data(), static_cast<int>(records.size()));
    std::array<uint8_t, 4096> piece{};
    // Reading drives the handshake as well as the data, until more input is needed. The last call
    // fails in the normal course, so the error queue is cleared before it can mislead a later call
    // on this thread.
    for (size_t count = 0; SSL_read_ex(m_Connection.Get(), piece.data(), piece.size(), &count);)
        Append(received, ByteView(piece).first(count));
    ERR_clear_error();
    return TakeRecords();
}

uint16_t Peer::Suite() const
{
    return SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(m_Connection.Get()));
}

Bytes Peer::Send(ByteView data)
{
    Expect(SSL_write(m_Connection.Get(), data.data(), static_cast<int>(data.size())) > 0);
    return TakeRecords();
}

Bytes Peer::AskToRenegotiate()
{
    // Without this option the session could be resumed, and the token's key would not be used
    // again.
    SSL_set_options(m_Connection.Get(), SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    Expect(SSL_renegotiate(m_Connection.Get()) && SSL_do_handshake(m_Connection.Get()) > 0);
    return TakeRecords();
}

Bytes Peer::Close()
{
    SSL_shutdown(m_Connection.Get());
    return TakeRecords();
}

Bytes Peer::TakeRecords()
{
    // Copied before the reset, which discards the BIO's content; without the reset the next call
    // would return these records again.
    Bytes records = ToBytes(BytesOf(SSL_get_wbio(m_Connection.Get())));
    BIO_reset(SSL_get_wbio(m_Connection.Get()));
    return records;
}

// A client peer opens with its ClientHello; a server peer gives an empty flight, on which our end
// begins. Our client needs three rounds and our server two, so the limit of four leaves one spare
// and stops a pair that never agrees. The reply reaches the peer even in the final round, so it
// can read our Finished or our alert.
CK_RV Shake(Connection& ours, Peer& peer, const std::function<void(Bytes&)>& alter)
{
    Bytes flight = peer.Step();
    CK_RV result = CKR_VK_TLS_WANT_READ;
    for (int round = 0; round < 4 && result == CKR_VK_TLS_WANT_READ; ++round) {
        if (alter)
            alter(flight);
        const Reply reply = ours.Step(flight);
        result = reply.result;
        flight = peer.Step(reply.bytes);
    }
    return result;
}

Session TlsTest::Open()
{
    Initialize(CKF_VK_DEVELOPER_MODE);
    return Session::AsUser();
}

} // namespace vk::test::tls
