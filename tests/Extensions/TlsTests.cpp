/*
 * Checks the module's TLS calls in both roles, mostly against OpenSSL: handshake, data, buffer
 * sizes, arguments and failures. A test pairs a Connection with a Peer and lets Shake run them to
 * a result, or steps them by hand where a single flight matters. The later tests start from a
 * finished handshake that their fixture makes. The helpers at the top take records apart by their
 * length fields.
 */
#include "TlsTest.h"

#include "Support/LogCapture.h"
#include "Tools/ByteReader.h"

#include <openssl/err.h>

#include <algorithm>
#include <thread>

namespace vk::test::tls {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

std::vector<size_t> RecordSizes(ByteView records)
{
    std::vector<size_t> sizes;
    // Type and version take 3 bytes, then 2 give the length of the body: 150301 0002 0228 yields a
    // single size of 2.
    for (ByteReader reader(records, CKR_GENERAL_ERROR); !reader.AtEnd();)
        sizes.push_back(reader.Read(reader.Skip(3).ReadBigEndian16()).size());
    return sizes;
}

// `received` grows with each Step, so this passes once per peer unless the test empties that field
// first: a second run would find "questionquestion".
void ExpectDataBothWays(const Connection& ours, Peer& peer)
{
    peer.Step(ours.Encode(Text("question")).bytes);
    EXPECT_EQ(peer.received, Text("question"));
    EXPECT_EQ(ours.Decode(peer.Send(Text("answer"))).bytes, Text("answer"));
}

// The suites that a ClientHello offers, without the signalling value of RFC 5746.
std::vector<uint16_t> OfferedSuites(ByteView records)
{
    ByteReader hello(records, CKR_GENERAL_ERROR);
    // Record header, handshake header, version and random have fixed sizes; the session id after
    // them begins with a one-byte length, and the list of suites with a two-byte one.
    hello.Skip(5 + 4 + 2 + 32);
    hello.Skip(hello.ReadByte());
    std::vector<uint16_t> suites;
    for (ByteReader list(hello.Read(hello.ReadBigEndian16()), CKR_GENERAL_ERROR); !list.AtEnd();) {
        if (const uint16_t suite = list.ReadBigEndian16(); suite != 0x00FF)
            suites.push_back(suite);
    }
    return suites;
}

TEST_F(TlsTest, BothRolesMeetOpenSslOnEveryParameterSetWithTheSuiteOf2001)
{
    const std::pair<const char*, ByteView> sets[] = {
        {"A", OID::kGostR3410CryptoProA},     {"B", OID::kGostR3410CryptoProB},     {"C", OID::kGostR3410CryptoProC},
        {"XA", OID::kGostR3410CryptoProXchA}, {"XB", OID::kGostR3410CryptoProXchB},
    };
    for (const auto& [name, oid] : sets) {
        const TokenIdentity identity(session, name, oid);
        // Counted once the identity's own objects exist, so that the check after the loops catches
        // any object left behind by a handshake.
        const size_t objects = session.Find().size();
        for (const CK_BBOOL role : {kClient, kServer}) {
            for (const char* offered : {kSuite2001, kEveryGostSuite}) {
                SCOPED_TRACE(std::string(name) + (role == kServer ? " server " : " client ") + offered);
                Connection ours(identity, role);
                Peer peer(!role, &other, offered);
                ASSERT_RV(CKR_OK, Shake(ours, peer));
                EXPECT_EQ(peer.Suite(), kSuite2001Code);
                ExpectDataBothWays(ours, peer);
                EXPECT_EQ(ours.PeerCertificate().bytes, other.Der());
                EXPECT_EQ(ours.PeerPublicValue().bytes, other.PublicValue());
            }
        }
        EXPECT_EQ(session.Find().size(), objects);
    }
}

TEST_F(TlsTest, OnlyTheSuiteOf2001IsOfferedOrTaken)
{
    Connection client(own, kClient);
    const Reply hello = client.Step();
    ASSERT_RV(CKR_VK_TLS_WANT_READ, hello.result);
    EXPECT_THAT(OfferedSuites(hello.bytes), ElementsAre(kSuite2001Code));

    for (const CK_BBOOL role : {kClient, kServer}) {
        Connection ours(own, role);
        Peer peer(!role, &other, kSuite2012);
        EXPECT_RV(CKR_FUNCTION_FAILED, Shake(ours, peer));
        EXPECT_FALSE(peer.IsEstablished());
    }
}

TEST_F(TlsTest, ClientSignsOnAnFx2Token)
{
    Insert("fx2", kSecondReader);
    const Session second = Session::AsUser(GetSlots().back());
    const TokenIdentity identity(second, "second");
    Connection ours(identity, kClient);
    Peer peer(kServer, &other);
    ASSERT_RV(CKR_OK, Shake(ours, peer));
    ExpectDataBothWays(ours, peer);
}

TEST_F(TlsTest, PeerInformationFailsWhereThereIsNone)
{
    Connection server(own, kServer);
    Peer anonymous(kClient, nullptr);
    ASSERT_RV(CKR_OK, Shake(server, anonymous));
    EXPECT_RV(CKR_FUNCTION_FAILED, server.PeerCertificate().result);
    EXPECT_RV(CKR_FUNCTION_FAILED, server.PeerPublicValue().result);

    // A client's certificate may carry a key of another kind, which it then signs with.
    const SoftwareIdentity large("A", NID_id_GostR3410_2012_512);
    Connection ours(own, kServer);
    Peer client(kClient, &large);
    ASSERT_RV(CKR_OK, Shake(ours, client));
    EXPECT_EQ(ours.PeerCertificate().bytes, large.Der());
    EXPECT_RV(CKR_FUNCTION_FAILED, ours.PeerPublicValue().result);
}

TEST_F(TlsTest, SuitesWithoutEncryptionAreRefused)
{
    for (const CK_BBOOL role : {kClient, kServer}) {
        Connection ours(own, role);
        // In a cipher string `+` joins conditions: GOST authentication and, at once, no
        // encryption.
        Peer peer(!role, &other, "aGOST+eNULL");
        EXPECT_RV(CKR_FUNCTION_FAILED, Shake(ours, peer));
    }
}

TEST_F(TlsTest, PeerThatGivesUpFailsTheHandshake)
{
    // A close_notify at warning level, then a fatal handshake_failure (0x28 = 40). In the middle
    // of a handshake both count as failure, and a further Step reports it again instead of waiting
    // for input.
    for (const char* alert : {"150301 0002 0100", "150301 0002 0228"}) {
        const LogCapture log;
        Connection ours(own, kClient);
        ASSERT_RV(CKR_VK_TLS_WANT_READ, ours.Step().result);
        EXPECT_RV(CKR_FUNCTION_FAILED, ours.Step(Hex(alert)).result);
        EXPECT_THAT(log.Text(), HasSubstr("TLS error: "));
        EXPECT_RV(CKR_FUNCTION_FAILED, ours.Step().result);
    }
}

TEST_F(TlsTest, ClientWithoutItsCertificatesKeyIsRefused)
{
    TokenIdentity impostor(session, "impostor");
    session.Destroy(impostor.certificate);
    // The key is found by CKA_ID, so after this change the client presents the certificate of
    // `own` but signs with the key of `impostor`. The other certificate is destroyed first, which
    // leaves just one with that ID.
    session.Set(own.certificate, {{CKA_ID, "impostor"}});
    impostor.certificate = own.certificate;
    const TokenIdentity serverIdentity(session, "server");

    Connection client(impostor, kClient);
    Connection server(serverIdentity, kServer);
    const Bytes proof = client.Step(server.Step(client.Step().bytes).bytes).bytes;
    const Reply refusal = server.Step(proof);
    EXPECT_RV(CKR_FUNCTION_FAILED, refusal.result);
    EXPECT_EQ(refusal.bytes, Hex("150301 0002 0233")); // decrypt_error
}

TEST_F(TlsTest, TokenThatRefusesFailsTheHandshake)
{
    const LogCapture log;
    for (const CK_BBOOL role : {kClient, kServer}) {
        Connection ours(own, role);
        Peer peer(!role, &other);
        // Shake calls this before each of our steps. In the first round `context` is still null,
        // which takes away the hook left by the previous role and lets Begin succeed; from the
        // second round on the card fails.
        const auto breakCardOnceBegun = [&](Bytes&) {
            card.SetHook(ours.context ? sim::fault::Status(0x6F00) : nullptr);
        };
        EXPECT_RV(CKR_FUNCTION_FAILED, Shake(ours, peer, breakCardOnceBegun));
        EXPECT_FALSE(peer.IsEstablished());
    }
    EXPECT_THAT(log.Text(), HasSubstr("Failed to derive session key. rc=000000"));
}

TEST_F(TlsTest, KeyTransportWithWrongLengthsFailsOnlyTheHandshake)
{
    // One byte moves from the encrypted key to its MAC, so that all the lengths around them still hold.
    const auto shortenKey = [](Bytes& flight) {
        // The SEQUENCE of 0x28 = 40 bytes holds a key of 32 and a MAC of 4, each with a 2-byte
        // header. Writing 31 at offset 3 and 04 05 at offsets 35 and 36 makes them 31 and 5, with
        // the MAC's old length byte now its first byte: 2 + 31 + 2 + 5 is still 40. A flight
        // without the pattern passes unchanged.
        const Bytes start = Hex("3028 0420");
        const auto key = std::search(flight.begin(), flight.end(), start.begin(), start.end());
        if (key != flight.end()) {
            key[3] = 31;
            std::ranges::copy(Hex("0405"), key + 4 + 31);
        }
    };
    Connection ours(own, kServer);
    Peer peer(kClient, nullptr);
    const LogCapture log;
    EXPECT_RV(CKR_FUNCTION_FAILED, Shake(ours, peer, shortenKey));
    EXPECT_TRUE(log.Contains("decryption failed"));
    EXPECT_FALSE(log.Contains("C_DeriveKey"));
}

TEST_F(TlsTest, BeginNeedsAGostCertificateWithItsKey)
{
    const auto begin = [&](CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE certificate, CK_OBJECT_HANDLE key) {
        // Starts as a non-null pointer, so the check below proves that a failing Begin sets it to
        // null itself.
        void* context = this;
        Bytes out(1000);
        CK_ULONG length = Len(out);
        const CK_RV result = vkPKCS11xSslEstablishConnectionBegin(&context, hSession, certificate, key, nullptr, 0,
                                                                  out.data(), &length, kClient);
        EXPECT_EQ(context != nullptr, result == CKR_VK_TLS_WANT_READ);
        vkPKCS11xSslCloseConnection(context);
        return result;
    };
    // No private key has this ID, so Begin has one only if the caller names it; the first two
    // cases differ in just that.
    const auto stored = [&](ByteView value) {
        return session.Create({{CKA_CLASS, CKO_CERTIFICATE},
                               {CKA_CERTIFICATE_TYPE, CKC_X_509},
                               {CKA_ID, "no key"},
                               {CKA_SUBJECT, Hex("3000")},
                               {CKA_VALUE, value}});
    };
    const CK_OBJECT_HANDLE key = own.keys.privateKey;

    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, begin(session, stored(own.der), 0));
    EXPECT_RV(CKR_VK_TLS_WANT_READ, begin(session, stored(own.der), key));
    EXPECT_RV(CKR_FUNCTION_FAILED, begin(session, stored(Text("no certificate")), key));
    EXPECT_RV(CKR_FUNCTION_FAILED, begin(session, stored(SoftwareIdentity("A", NID_id_GostR3410_2012_256).Der()), key));
    EXPECT_RV(CKR_SESSION_CLOSED, begin(session + 1, own.certificate, key));
    EXPECT_RV(CKR_ARGUMENTS_BAD, begin(session, 0, key));
}

TEST_F(TlsTest, FlightThatDoesNotFitIsKept)
{
    Connection ours(own, kServer);
    Peer peer(kClient, &other);
    Bytes flight = peer.Step();
    for (const CK_RV expected : {CKR_VK_TLS_WANT_READ, CK_RV{CKR_OK}}) {
        const Reply cramped = ours.Step(flight, 10);
        ASSERT_RV(CKR_HOST_MEMORY, cramped.result);
        // The same input comes again but must not be processed twice: the waiting flight is first
        // measured, then delivered.
        EXPECT_EQ(ours.Step(flight, 0).length, cramped.length);

        // One byte more than needed, since Collect drops output that fills the room exactly unless
        // the result is CKR_OK, and the first flight ends in CKR_VK_TLS_WANT_READ.
        const Reply kept = ours.Step(flight, cramped.length + 1);
        ASSERT_RV(expected, kept.result);
        EXPECT_EQ(kept.length, cramped.length);
        flight = peer.Step(kept.bytes);
    }
    ExpectDataBothWays(ours, peer);
}

TEST_F(TlsTest, TraceShowsLengthsAndNoData)
{
    Connection ours(own, kClient);
    const LogCapture log(LogLevel::Arguments);
    const CK_ULONG length = ours.Step().length;
    const std::string line = log.Lines().back();
    EXPECT_THAT(line, testing::StartsWith("TLSEstablishConnectionBegin(GOST)"));
    const std::string out = "dataOut = <hidden>;\tdataOutLength = ";
    ASSERT_THAT(line, HasSubstr(out));
    EXPECT_EQ(std::stoul(line.substr(line.find(out) + out.size()), nullptr, 16), length);
}

// Gives each test our client, already connected to an OpenSSL server. The handshake sits in SetUp
// because ASSERT macros cannot be used in a constructor. `ours` is a member of the derived class,
// so it is closed before the base lets go of the identity and session.
class TlsDataTest : public TlsTest
{
public:
    void SetUp() override { ASSERT_RV(CKR_OK, Shake(ours, peer)); }

    Connection ours{own, kClient};
    Peer peer{kServer, &other};
};

TEST_F(TlsDataTest, LongDataIsCutIntoRecords)
{
    constexpr size_t kMac = 4;
    const Bytes data = Counting(40000);
    const Bytes records = ours.Encode(data).bytes;
    // Nothing is padded, so a record's body is its data and the MAC, and the data adds up: 16366 +
    // 16366 + 7268 = 40000.
    EXPECT_THAT(RecordSizes(records), ElementsAre(16366 + kMac, 16366 + kMac, 7268 + kMac));
    peer.Step(records);
    EXPECT_EQ(peer.received, data);
}

TEST_F(TlsDataTest, RecordsMayArriveInAnyPieces)
{
    const Bytes data = Counting(40000);
    for (const size_t pieceSize : {9, 1000, 50000}) {
        const Bytes records = peer.Send(data);
        ASSERT_EQ(RecordSizes(records).front(), 4U) << "OpenSSL begins with an empty record";
        Bytes decoded;
        for (ByteReader rest(records, CKR_GENERAL_ERROR); !rest.AtEnd();) {
            // The last piece may take up to 4 bytes more, because Decode refuses fewer than 5.
            // With 13 bytes left, a piece of 9 would strand 4, so all 13 go. The room for output
            // follows the record and not the piece: 9 bytes may complete a record and release up
            // to 16384 bytes.
            const Reply reply = ours.Decode(rest.Read(rest.Remaining() < pieceSize + 5 ? rest.Remaining() : pieceSize),
                                            std::max<size_t>(pieceSize, 17000));
            ASSERT_RV(CKR_OK, reply.result);
            Append(decoded, reply.bytes);
        }
        EXPECT_EQ(decoded, data) << pieceSize;
    }
}

TEST_F(TlsDataTest, ServerMayRenegotiate)
{
    ASSERT_RV(CKR_OK, ours.Decode(peer.AskToRenegotiate()).result);
    // Counting from here shows that the second handshake goes to the token again, which a resumed
    // session would not need.
    card.ClearCommands();
    ASSERT_RV(CKR_OK, Shake(ours, peer));
    EXPECT_GT(card.CountCommands(), 0U);
    ExpectDataBothWays(ours, peer);
}

TEST_F(TlsDataTest, CleanCloseIsNoFailure)
{
    const Bytes last = peer.Send(Text("bye"));
    // The data and the close_notify arrive in one input, and the data must still come out. A
    // record offered after the close yields nothing.
    const Reply reply = ours.Decode(Concat({last, peer.Close()}));
    EXPECT_RV(CKR_OK, reply.result);
    EXPECT_EQ(reply.bytes, Text("bye"));
    EXPECT_THAT(ours.Decode(last).bytes, IsEmpty());
}

TEST_F(TlsDataTest, DamagedRecordEndsTheConnection)
{
    Bytes records = peer.Send(Text("sound"));
    Append(records, peer.Send(Text("damaged")));
    // The flipped bit is in the second record's MAC. The first record is whole, so its text comes
    // out together with the error; after that both directions stay shut.
    records.back() ^= 1;
    const Reply reply = ours.Decode(records);
    EXPECT_RV(CKR_FUNCTION_FAILED, reply.result);
    EXPECT_EQ(reply.bytes, Text("sound"));
    EXPECT_RV(CKR_FUNCTION_FAILED, ours.Decode(peer.Send(Text("more"))).result);
    EXPECT_RV(CKR_FUNCTION_FAILED, ours.Encode(Text("more")).result);
}

TEST_F(TlsDataTest, FatalAlertEndsTheConnection)
{
    Bytes record = ours.Encode(Text("damaged")).bytes;
    record.back() ^= 1;
    EXPECT_RV(CKR_FUNCTION_FAILED, ours.Decode(peer.Step(record)).result);
}

TEST_F(TlsDataTest, OutputThatDoesNotFitIsKeptForItsOwnDirection)
{
    const Reply data = ours.Decode(peer.Send(Text("secret")), 5);
    EXPECT_RV(CKR_HOST_MEMORY, data.result);
    EXPECT_EQ(data.length, 6U);
    // A header of 5 bytes, 5 of text and 4 of MAC make 14, so this room is one byte short.
    const Reply records = ours.Encode(Text("first"), 13);
    EXPECT_RV(CKR_HOST_MEMORY, records.result);
    EXPECT_EQ(records.length, 14U);
    const Reply certificate = ours.PeerCertificate(0);
    EXPECT_RV(CKR_HOST_MEMORY, certificate.result);

    EXPECT_EQ(ours.PeerPublicValue(64).bytes, other.PublicValue());
    EXPECT_EQ(ours.PeerCertificate(certificate.length).bytes, other.Der());
    // The kept records go out and the new text is not sent, so a caller has to repeat the refused
    // call before it passes anything new.
    peer.Step(ours.Encode(Text("not read"), 14).bytes);
    EXPECT_EQ(std::exchange(peer.received, {}), Text("first"));
    EXPECT_EQ(ours.Decode({}, 6).bytes, Text("secret"));
    ExpectDataBothWays(ours, peer);
}

TEST_F(TlsDataTest, BadArgumentsLeaveTheConnectionAlone)
{
    Bytes buffer(100);
    CK_BYTE* bytes = buffer.data();
    CK_ULONG length = Len(buffer);
    void* context = nullptr;
    // Each call has a single bad argument, so nothing else can account for the refusal. Four bytes
    // are one short of a record header, and Begin takes null input only with a length of 0.
    const CK_RV results[] = {
        TLSEstablishConnectionBegin(nullptr, session, own.certificate, 0, nullptr, 0, bytes, &length, kClient),
        TLSEstablishConnectionBegin(&context, session, own.certificate, 0, nullptr, 1, bytes, &length, kClient),
        TLSEstablishConnectionBegin(&context, session, own.certificate, 0, nullptr, 0, bytes, nullptr, kClient),
        TLSEstablishConnectionContinue(ours.context, bytes, 5, bytes, nullptr, kClient),
        TLSEncodeData(ours.context, bytes, 0, bytes, &length),
        TLSEncodeData(ours.context, nullptr, 5, bytes, &length),
        TLSEncodeData(ours.context, bytes, 5, nullptr, &length),
        TLSEncodeData(ours.context, bytes, 5, bytes, nullptr),
        TLSDecodeData(ours.context, bytes, 4, bytes, &length),
        TLSDecodeData(ours.context, bytes, 5, bytes, nullptr),
        TLSGetPeerCertificate(ours.context, bytes, nullptr),
        TLSGetPeerPublicKeyValue(ours.context, bytes, nullptr),
    };
    EXPECT_THAT(results, testing::Each(CKR_ARGUMENTS_BAD));
    ExpectDataBothWays(ours, peer);
}

TEST_F(TlsDataTest, ContextThatIsNullForeignOrClosedIsRefused)
{
    // Taken out of `ours`, so that the next Step begins a new connection and the destructor closes
    // that one. The old value must be refused even while another connection is live.
    void* closed = std::exchange(ours.context, nullptr);
    ASSERT_RV(CKR_OK, TLSCloseConnection(closed));
    ASSERT_RV(CKR_VK_TLS_WANT_READ, ours.Step().result);

    Bytes buffer(100);
    CK_BYTE* bytes = buffer.data();
    CK_ULONG length = Len(buffer);
    for (void* context : {static_cast<void*>(nullptr), static_cast<void*>(bytes), closed}) {
        const CK_RV results[] = {
            TLSEstablishConnectionContinue(context, bytes, 5, bytes, &length, kClient),
            TLSEncodeData(context, bytes, 5, bytes, &length),
            TLSDecodeData(context, bytes, 5, bytes, &length),
            TLSGetPeerCertificate(context, bytes, &length),
            TLSGetPeerPublicKeyValue(context, bytes, &length),
            TLSCloseConnection(context),
        };
        EXPECT_THAT(results, testing::Each(CKR_ARGUMENTS_BAD));
    }
}

TEST_F(TlsDataTest, HostsOpenSslErrorsNeitherMatterNorVanish)
{
    const Bytes records = peer.Send(Text("data"));
    // SSL_get_error looks at the thread's error queue, so an entry left by the host could make a
    // good read look failed. The entry must also remain for the host to collect.
    ERR_raise(ERR_LIB_USER, 42);
    EXPECT_RV(CKR_OK, ours.Decode(records).result);
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 42);
}

using TlsThreadTest = TlsTest;

TEST_F(TlsThreadTest, ConnectionsKeepToTheirOwnKeys)
{
    constexpr int kThreads = 4;
    std::vector<Session> sessions(kThreads);
    std::vector<TokenIdentity> identities;
    // The session's handle gives each pair its own CKA_ID. The vector is full before a thread
    // starts, because growth would move the elements that the threads refer to.
    for (const Session& each : sessions)
        identities.emplace_back(each, std::to_string(each.Handle()));

    // Declared last and so destroyed first: the threads are joined while the identities and
    // sessions still exist.
    std::vector<std::jthread> threads;
    for (const TokenIdentity& identity : identities) {
        threads.emplace_back([&identity] {
            const SoftwareIdentity software;
            for (const CK_BBOOL role : {kClient, kServer, kClient, kServer}) {
                Connection ours(identity, role);
                Peer peer(!role, &software);
                ASSERT_RV(CKR_OK, Shake(ours, peer));
                ExpectDataBothWays(ours, peer);
            }
        });
    }
}

} // namespace
} // namespace vk::test::tls
