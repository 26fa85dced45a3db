// Both ends of a TLS connection for the tests: ours over a simulated token, and OpenSSL with a key in software.
#pragma once

#include "Support/ModuleTest.h"
#include "Tools/OID.h"
#include "Tools/OpenSSLWrappers.h"

namespace vk::test::tls {

constexpr CK_BBOOL kClient = CK_FALSE;
constexpr CK_BBOOL kServer = CK_TRUE;

// The suites of TLS 1.0 that encrypt, by their first edition's name and their second's.
constexpr const char* kSuite2001 = "GOST2001-GOST89-GOST89";
constexpr const char* kSuite2012 = "IANA-GOST2012-GOST8912-GOST8912";
// What an OpenSSL 3 peer offers for GOST keys, the 2012 suites first.
constexpr const char* kEveryGostSuite = "aGOST:!eNULL";
constexpr uint16_t kSuite2001Code = 0x0081;

struct SoftwareIdentity
{
    explicit SoftwareIdentity(const char* paramSet = "A", int keyType = NID_id_GostR3410_2001);

    Bytes Der() const;
    // The last bytes of the certificate's key, which for a 2001 key are the token's form of it.
    Bytes PublicValue() const;

    OpenSSLWrapper<EVP_PKEY> key;
    OpenSSLWrapper<X509> certificate;
};

// A key pair made on the token and its certificate there, under one CKA_ID.
struct TokenIdentity
{
    TokenIdentity(const Session& owner, std::string_view id, ByteView paramSet = OID::kGostR3410CryptoProA);

    CK_SESSION_HANDLE session;
    KeyHandles keys;
    Bytes publicValue;
    Bytes der;
    CK_OBJECT_HANDLE certificate;
};

struct Reply
{
    CK_RV result;
    CK_ULONG length;
    Bytes bytes; // empty when they did not fit
};

// Our end, through the short names.
class Connection
{
public:
    static constexpr size_t kRoomy = 100000;

    Connection(const TokenIdentity& identity, CK_BBOOL role) : m_Identity(identity), m_Role(role) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Begins the handshake or continues it.
    Reply Step(ByteView records = {}, size_t capacity = kRoomy);
    Reply Encode(ByteView data, size_t capacity = kRoomy) const;
    Reply Decode(ByteView records, size_t capacity = kRoomy) const;
    Reply PeerCertificate(size_t capacity = kRoomy) const;
    Reply PeerPublicValue(size_t capacity = kRoomy) const;

    void* context = nullptr;

private:
    const TokenIdentity& m_Identity;
    const CK_BBOOL m_Role;
};

// OpenSSL's end, in memory. It asks for the other's certificate and takes any.
class Peer
{
public:
    Peer(CK_BBOOL role, const SoftwareIdentity* identity, const char* suites = kSuite2001);

    // Takes records in, and returns those that it has to send.
    Bytes Step(ByteView records = {});
    Bytes Send(ByteView data);
    Bytes AskToRenegotiate();
    Bytes Close();

    bool IsEstablished() const { return SSL_is_init_finished(m_Connection.Get()); }
    // The code of the suite that the handshake agreed on.
    uint16_t Suite() const;

    Bytes received;

private:
    Bytes TakeRecords();

    OpenSSLWrapper<SSL> m_Connection;
};

// Runs the handshake to its end, and returns our last result. `alter` sees each of the peer's flights on its way.
CK_RV Shake(Connection& ours, Peer& peer, const std::function<void(Bytes&)>& alter = {});

class TlsTest : public ModuleTest
{
public:
    sim::Card& card = Insert("fx1");
    Session session = Open();
    TokenIdentity own{session, "own"};
    SoftwareIdentity other;

private:
    Session Open();
};

} // namespace vk::test::tls
