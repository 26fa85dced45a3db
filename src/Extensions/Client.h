// One GOST TLS 1.0 connection, in either role, whose private key stays on a token. The application carries the bytes.
#pragma once

#include "Extensions/ClientKey.h"

#include <optional>

namespace vk {

// What a call has for the application. A failure may still have bytes: an alert, or the data that came before it.
struct TlsOutput
{
    CK_RV result = CKR_OK;
    Bytes bytes{};
};

class Client
{
public:
    Client(const TokenKeyBinding& binding, CK_OBJECT_HANDLE certificate);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // CKR_OK when the handshake is complete, CKR_VK_TLS_WANT_READ while it needs more from the peer.
    TlsOutput Handshake(ByteView records, bool asServer);
    TlsOutput Encode(ByteView data);
    TlsOutput Decode(ByteView records);

    Bytes GetPeerCertificate() const;
    Bytes GetPeerPublicKeyValue() const;

    // Output that did not fit the application's buffer. Each direction has its own, or plain text could be taken for
    // records and sent to the peer.
    std::optional<TlsOutput> keptRecords;
    std::optional<TlsOutput> keptData;

private:
    void Receive(ByteView records);
    Bytes TakeRecords();
    CK_RV Fail();
    X509* PeerCertificate() const;

    const TokenKeyBinding m_Binding; // before the connection, whose key points to it
    const OpenSSLWrapper<SSL> m_Connection;
    bool m_Failed = false;
};

} // namespace vk
