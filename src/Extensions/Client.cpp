#include "Extensions/Client.h"

#include "Extensions/Der.h"
#include "Extensions/GostKeys.h"
#include "Platform/CryptoLibrary.h"
#include "Tools/ByteReader.h"

#include <algorithm>

namespace vk {
namespace {

// GOST R 34.10-2001 authentication with GOST 28147-89, the one suite that this key agreement belongs to. Broader
// strings such as "aGOST" put the 2012 suites first, which peers then choose, and admit suites that do not encrypt.
constexpr const char* kCipherList = "GOST2001-GOST89-GOST89";
constexpr size_t kMaxDataPerRecord = 16366;
constexpr int kReadSize = 16640;

// Many GOST servers predate RFC 5746. Empty records before the data only protect CBC suites, and these are none.
constexpr uint64_t kOptions =
    SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_CLEANSE_PLAINTEXT;

template <class T>
OpenSSLWrapper<T> Created(T* object, SourcePosition where = SourcePosition::Current())
{
    Require(object, CKR_FUNCTION_FAILED, where);
    return OpenSSLWrapper(object);
}

// Whom to trust is the application's decision. The peer still has to prove that it holds its certificate's key.
int AcceptAnyCertificate(X509_STORE_CTX*, void*) noexcept
{
    return 1;
}

OpenSSLWrapper<SSL_CTX> MakeContext()
{
    PrepareCryptoLibraryForTls();
    OpenSSLWrapper context = Created(SSL_CTX_new(TLS_method()));
    // The suites are fixed here, and the system's level would only refuse certificates for their issuer's digest.
    SSL_CTX_set_security_level(context.Get(), 0);
    SSL_CTX_set_options(context.Get(), kOptions);
    SSL_CTX_set_verify(context.Get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context.Get(), AcceptAnyCertificate, nullptr);
    Require(SSL_CTX_set_min_proto_version(context.Get(), TLS1_VERSION) &&
                SSL_CTX_set_max_proto_version(context.Get(), TLS1_VERSION) &&
                SSL_CTX_set_cipher_list(context.Get(), kCipherList),
            CKR_FUNCTION_FAILED);
    return context;
}

void UseTokenKey(SSL_CTX* context, const TokenKeyBinding& binding, CK_OBJECT_HANDLE certificate)
{
    const Bytes value = binding.token.GetAttribute(certificate, CKA_VALUE);
    const OpenSSLWrapper own = FromDer(d2i_X509, value, CKR_FUNCTION_FAILED);
    // A certificate shares its key object with whoever asks for it, so the one to be bound comes from a second copy.
    const OpenSSLWrapper key = Created(X509_get_pubkey(FromDer(d2i_X509, value, CKR_FUNCTION_FAILED).Get()));
    BindToToken(key.Get(), binding);
    Require(SSL_CTX_use_certificate(context, own.Get()) == 1 && SSL_CTX_use_PrivateKey(context, key.Get()) == 1,
            CKR_FUNCTION_FAILED);
}

OpenSSLWrapper<SSL> MakeConnection(const TokenKeyBinding& binding, CK_OBJECT_HANDLE certificate)
{
    const OpenSSLWrapper context = MakeContext();
    UseTokenKey(context.Get(), binding, certificate);

    OpenSSLWrapper connection = Created(SSL_new(context.Get()));
    SSL_set0_rbio(connection.Get(), Created(BIO_new(BIO_s_mem())).Release());
    SSL_set0_wbio(connection.Get(), Created(BIO_new(BIO_s_mem())).Release());
    return connection;
}

} // namespace

Client::Client(const TokenKeyBinding& binding, CK_OBJECT_HANDLE certificate)
    : m_Binding(binding), m_Connection(MakeConnection(m_Binding, certificate))
{
}

TlsOutput Client::Handshake(ByteView records, bool asServer)
{
    Receive(records);
    const int step = (asServer ? SSL_accept : SSL_connect)(m_Connection.Get());
    CK_RV result = CKR_OK;
    if (step <= 0)
        result = SSL_get_error(m_Connection.Get(), step) == SSL_ERROR_WANT_READ ? CKR_VK_TLS_WANT_READ : Fail();
    return {result, TakeRecords()};
}

TlsOutput Client::Encode(ByteView data)
{
    Require(!m_Failed, CKR_FUNCTION_FAILED);
    for (ByteReader rest(data, CKR_GENERAL_ERROR); !rest.AtEnd();) {
        const ByteView piece = rest.Read(std::min(rest.Remaining(), kMaxDataPerRecord));
        Require(SSL_write(m_Connection.Get(), piece.data(), static_cast<int>(piece.size())) > 0, CKR_FUNCTION_FAILED);
    }
    return {CKR_OK, TakeRecords()};
}

// OpenSSL finds the records itself, and keeps an incomplete one until the rest arrives.
TlsOutput Client::Decode(ByteView records)
{
    Receive(records);
    TlsOutput output;
    Bytes piece(kReadSize);
    int count = 0;
    while ((count = SSL_read(m_Connection.Get(), piece.data(), kReadSize)) > 0)
        Append(output.bytes, ByteView(piece).first(count));

    const int reason = SSL_get_error(m_Connection.Get(), count);
    if (reason == SSL_ERROR_ZERO_RETURN)
        BIO_reset(SSL_get_rbio(m_Connection.Get())); // What follows the peer's close would only pile up.
    else if (reason != SSL_ERROR_WANT_READ)
        output.result = Fail();
    return output;
}

Bytes Client::GetPeerCertificate() const
{
    return ToDer(i2d_X509, PeerCertificate());
}

Bytes Client::GetPeerPublicKeyValue() const
{
    return GostPublicKeyValue(X509_get0_pubkey(PeerCertificate()), CKR_FUNCTION_FAILED);
}

void Client::Receive(ByteView records)
{
    Require(!m_Failed, CKR_FUNCTION_FAILED);
    const int size = static_cast<int>(records.size());
    Require(size == 0 || BIO_write(SSL_get_rbio(m_Connection.Get()), records.data(), size) == size,
            CKR_FUNCTION_FAILED);
}

Bytes Client::TakeRecords()
{
    BIO* output = SSL_get_wbio(m_Connection.Get());
    Bytes records = ToBytes(BytesOf(output));
    BIO_reset(output);
    return records;
}

// OpenSSL reports a fatal error once, and may look merely idle or closed afterwards.
CK_RV Client::Fail()
{
    m_Failed = true;
    Log("%s: TLS error: %s\n", TakeOpenSSLErrors());
    return CKR_FUNCTION_FAILED;
}

X509* Client::PeerCertificate() const
{
    X509* certificate = SSL_get0_peer_certificate(m_Connection.Get());
    Require(certificate, CKR_FUNCTION_FAILED);
    return certificate;
}

} // namespace vk
