// TLS connections of a token key, as client and as server, with OpenSSL in memory at the other end. The input spoils
// the peer's flights, then its records of data, and its rest is given as records of its own.
#include "Tools/OpenSSLWrappers.h"
#include "fuzz/Fuzz.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vk::fuzz {
namespace {

constexpr size_t kRoom = 100000;

// For the set-up of OpenSSL's side, which does not depend on the input: a failure there ends the
// process instead of leaving later runs without a working peer.
void Expect(bool success)
{
    if (!success)
        std::abort();
}

// A GOST R 34.10-2001 key of its own, with a certificate that it signs itself.
struct Software
{
    // Both members are initialised before this body runs. The name belongs to the certificate and
    // is filled in place, then copied as the issuer. X509_sign comes last because the signature
    // covers every field set before it.
    Software() : key(Generate())
    {
        X509_NAME* name = X509_get_subject_name(certificate.Get());
        Expect(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Peer"), -1,
                                          -1, 0) &&
               X509_set_issuer_name(certificate.Get(), name) &&
               ASN1_INTEGER_set(X509_get_serialNumber(certificate.Get()), 1) &&
               X509_gmtime_adj(X509_getm_notBefore(certificate.Get()), 0) &&
               X509_gmtime_adj(X509_getm_notAfter(certificate.Get()), 3600) &&
               X509_set_pubkey(certificate.Get(), key.Get()) &&
               X509_sign(certificate.Get(), key.Get(), EVP_get_digestbynid(NID_id_GostR3411_94)));
    }

    static EVP_PKEY* Generate()
    {
        const OpenSSLWrapper context(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, nullptr));
        EVP_PKEY* made = nullptr;
        // These calls report failure as zero or a negative number, so each is compared with 0 and
        // not just tested for truth. The parameter set has to be chosen between the initialisation
        // and the generation.
        Expect(EVP_PKEY_keygen_init(context.Get()) > 0 && EVP_PKEY_CTX_ctrl_str(context.Get(), "paramset", "A") > 0 &&
               EVP_PKEY_keygen(context.Get(), &made) > 0);
        return made;
    }

    OpenSSLWrapper<EVP_PKEY> key;
    OpenSSLWrapper<X509> certificate{X509_new()};
};

// OpenSSL's end, which asks for the other's certificate and takes any.
class Peer
{
public:
    Peer(bool server, const Software& identity) : m_Connection(Connect(identity))
    {
        (server ? SSL_set_accept_state : SSL_set_connect_state)(m_Connection.Get());
    }

    // Takes records in, and returns those that it has to send.
    sim::Bytes Step(sim::ByteView records = {})
    {
        // SSL_read_ex also drives the handshake, so this loop serves both phases: it runs until
        // OpenSSL wants more bytes or fails, and drops any plain text. The last, failing read may
        // leave entries in the thread's error queue, where they could mislead a later
        // SSL_get_error.
        BIO_write(SSL_get_rbio(m_Connection.Get()), records.data(), static_cast<int>(records.size()));
        uint8_t piece[4096];
        for (size_t count = 0; SSL_read_ex(m_Connection.Get(), piece, sizeof piece, &count);)
            ;
        ERR_clear_error();
        return Take();
    }

    sim::Bytes Send(std::string_view data)
    {
        SSL_write(m_Connection.Get(), data.data(), static_cast<int>(data.size()));
        ERR_clear_error();
        return Take();
    }

private:
    static OpenSSLWrapper<SSL> Connect(const Software& identity)
    {
        const OpenSSLWrapper context(SSL_CTX_new(TLS_method()));
        // Level 0 lifts OpenSSL's own limits on protocol and key strength, which could otherwise
        // rule out TLS 1.0.
        SSL_CTX_set_security_level(context.Get(), 0);
        SSL_CTX_set_verify(context.Get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        Expect(SSL_CTX_set_min_proto_version(context.Get(), TLS1_VERSION) &&
               SSL_CTX_set_cipher_list(context.Get(), "GOST2001-GOST89-GOST89") &&
               SSL_CTX_use_certificate(context.Get(), identity.certificate.Get()) &&
               SSL_CTX_use_PrivateKey(context.Get(), identity.key.Get()));
        OpenSSLWrapper connection(SSL_new(context.Get()));
        // The connection takes ownership of both memory BIOs, the first for what it reads and the
        // second for what it writes. It also holds its own reference to the context, whose wrapper
        // ends here.
        SSL_set_bio(connection.Get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        return connection;
    }

    sim::Bytes Take()
    {
        const char* data = nullptr;
        const long size = BIO_get_mem_data(SSL_get_wbio(m_Connection.Get()), &data);
        // The bytes still belong to the BIO, so they are copied before the reset discards them.
        sim::Bytes records(data, data + size);
        BIO_reset(SSL_get_wbio(m_Connection.Get()));
        return records;
    }

    OpenSSLWrapper<SSL> m_Connection;
};

// One byte of input decides: below 80 the flight goes as it is; else a bit flips, a byte changes, the flight is cut
// short, bytes go in, or the input's bytes take its place.
void Spoil(Input& input, sim::Bytes& flight)
{
    const uint8_t choice = input.Byte();
    if (choice < 0x80 || flight.empty())
        return;
    // The check above keeps the divisor from being zero, and the position is always that of an
    // existing byte.
    const size_t at = input.Word() % flight.size();
    switch (choice % 5) {
    case 0:
        // choice is at least 0x80 here, so its high digit is 8 to 15 and the mask makes that bit 0
        // to 7. For example, 0x96 is 150, a multiple of 5, and 9 & 7 flips bit 1.
        flight[at] ^= static_cast<uint8_t>(1 << (choice >> 4 & 7));
        break;
    case 1:
        flight[at] = input.Byte();
        break;
    case 2:
        flight.resize(at);
        break;
    case 3: {
        const sim::Bytes inserted = input.Counted();
        flight.insert(flight.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
        break;
    }
    default:
        flight = input.Counted();
        break;
    }
}

void Exercise(Input& input)
{
    static const Software software;
    const Identity& identity = TokenIdentity();
    const Scratch session(identity);
    const CK_BBOOL server = input.Byte() & 1;
    Peer peer(!server, software);

    void* context = nullptr;
    // A client speaks first: when the token is the server, the peer's opening flight is fetched
    // here; otherwise the first round passes no data and the module opens.
    sim::Bytes flight = server ? peer.Step() : sim::Bytes();
    sim::Bytes output(kRoom);
    CK_RV result = CKR_VK_TLS_WANT_READ;
    // The limit of five rounds ends a handshake that keeps asking for more after its flights were
    // spoiled.
    for (int round = 0; round < 5 && result == CKR_VK_TLS_WANT_READ; ++round) {
        Spoil(input, flight);
        CK_ULONG length = kRoom;
        auto* in = flight.empty() ? nullptr : flight.data();
        const auto inLength = static_cast<CK_ULONG>(flight.size());
        result = context ? TLSEstablishConnectionContinue(context, in, inLength, output.data(), &length, server)
                         : TLSEstablishConnectionBegin(&context, session.Handle(), identity.certificate, 0, in,
                                                       inLength, output.data(), &length, server);
        // A buffer that is too small makes length the size needed, which can exceed output, hence
        // the minimum.
        flight = peer.Step(sim::ByteView(output).first(std::min<size_t>(length, kRoom)));
    }
    if (context && result == CKR_OK) {
        CK_ULONG length = kRoom;
        TLSGetPeerCertificate(context, output.data(), &length);
        length = kRoom;
        TLSGetPeerPublicKeyValue(context, output.data(), &length);
        sim::Bytes records = peer.Send("Records from the peer");
        Spoil(input, records);
        // Rest goes last because it takes all the input that remains; its bytes follow the peer's
        // record in the same call.
        sim::Append(records, input.Rest());
        length = kRoom;
        TLSDecodeData(context, records.data(), static_cast<CK_ULONG>(records.size()), output.data(), &length);
        sim::Bytes data = sim::FromText("Records to the peer");
        length = kRoom;
        // Only success guarantees that length lies within output, so the peer gets nothing
        // otherwise.
        if (TLSEncodeData(context, data.data(), static_cast<CK_ULONG>(data.size()), output.data(), &length) == CKR_OK)
            peer.Step(sim::ByteView(output).first(length));
    }
    // Begin can leave a context behind even when it fails, so closing depends on the pointer and
    // not on result.
    if (context)
        TLSCloseConnection(context);
}

} // namespace
} // namespace vk::fuzz

VK_FUZZ_TARGET(vk::fuzz::Exercise)
