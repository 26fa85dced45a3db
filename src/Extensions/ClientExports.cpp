// The TLS exports: the application's contexts, its buffers, and output that has to wait for a larger one.
#include "Extensions/Client.h"
#include "Tools/Mutex.h"

#include <bit>
#include <map>

using namespace vk;

namespace {

constexpr size_t kRecordHeaderSize = 5;

// A context is a number that is never given out twice, so one that is stale or made up leads nowhere.
class Contexts
{
public:
    // Never destroyed: a connection that was left open cannot be released once OpenSSL has gone.
    static Contexts& Instance()
    {
        static union Holder {
            Holder() : contexts() {}
            ~Holder() {}
            Contexts contexts;
        } holder;
        return holder.contexts;
    }

    void* Add(const std::shared_ptr<Client>& client)
    {
        const Mutex::Guard guard(m_Mutex);
        void* context = std::bit_cast<void*>(m_Next++);
        m_Clients.emplace(context, client);
        return context;
    }

    std::shared_ptr<Client> Find(void* context)
    {
        const Mutex::Guard guard(m_Mutex);
        const auto found = m_Clients.find(context);
        Require(found != m_Clients.end(), CKR_ARGUMENTS_BAD);
        return found->second;
    }

    std::shared_ptr<Client> Remove(void* context)
    {
        const Mutex::Guard guard(m_Mutex);
        const auto removed = m_Clients.extract(context);
        Require(!removed.empty(), CKR_ARGUMENTS_BAD);
        return removed.mapped();
    }

private:
    Mutex m_Mutex;
    std::map<void*, std::shared_ptr<Client>> m_Clients;
    uintptr_t m_Next = 0x544C0001; // far from the handles of sessions and objects
};

// The application's buffer, whose length brings the capacity in and takes the size out.
class Destination
{
public:
    Destination(CK_BYTE* buffer, CK_ULONG* length) : m_pBuffer(buffer), m_pLength(length)
    {
        Require(length && (buffer || *length == 0), CKR_ARGUMENTS_BAD);
    }

    // For bytes that can be asked for again.
    void Fill(ByteView bytes) const
    {
        const size_t capacity = *m_pLength;
        *m_pLength = static_cast<CK_ULONG>(bytes.size());
        Require(bytes.size() <= capacity, CKR_HOST_MEMORY);
        CopyTo({m_pBuffer, bytes.size()}, bytes);
    }

    // For bytes that a connection yields once. While some are kept, they are handed out and `step` does not run.
    template <class Step>
    CK_RV Deliver(std::optional<TlsOutput>& kept, const Step& step) const
    {
        if (!kept)
            kept = step();
        Fill(kept->bytes);
        const CK_RV result = kept->result;
        kept.reset();
        return result;
    }

private:
    CK_BYTE* m_pBuffer;
    CK_ULONG* m_pLength;
};

ByteView OptionalInput(const CK_BYTE* data, CK_ULONG length)
{
    return length == 0 ? ByteView() : Input(data, length);
}

CK_OBJECT_HANDLE FindPrivateKeyFromCertificate(const TokenSession& token, CK_OBJECT_HANDLE certificate)
{
    try {
        return token.FindPrivateKey(certificate);
    } catch (const Error& error) {
        Log("%s: findPrivateKeyFromCertificate failed (%x)", error.Code());
        throw;
    }
}

} // namespace

CK_RV vkPKCS11xSslEstablishConnectionBegin(void** context, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate,
                                           CK_OBJECT_HANDLE privateKey, CK_BYTE_PTR data, CK_ULONG dataLength,
                                           CK_BYTE_PTR dataOut, CK_ULONG_PTR dataOutLength, CK_BBOOL serverMode)
{
    return Extension([&] {
        Require(context, CKR_ARGUMENTS_BAD);
        *context = nullptr;
        Require(session && certificate, CKR_ARGUMENTS_BAD);
        const ByteView records = OptionalInput(data, dataLength);
        const Destination destination(dataOut, dataOutLength);

        const TokenSession token(session);
        const TokenKeyBinding binding = {token,
                                         privateKey ? privateKey : FindPrivateKeyFromCertificate(token, certificate)};
        const auto client = std::make_shared<Client>(binding, certificate);
        *context = Contexts::Instance().Add(client);
        return destination.Deliver(client->keptRecords,
                                   [&] { return client->Handshake(records, serverMode == CK_TRUE); });
    });
}

CK_RV vkPKCS11xSslEstablishConnectionContinue(void* context, CK_BYTE_PTR dataIn, CK_ULONG dataInLength,
                                              CK_BYTE_PTR dataOut, CK_ULONG_PTR dataOutLength, CK_BBOOL serverMode)
{
    return Extension([&] {
        const auto client = Contexts::Instance().Find(context);
        return Destination(dataOut, dataOutLength).Deliver(client->keptRecords, [&] {
            return client->Handshake(OptionalInput(dataIn, dataInLength), serverMode == CK_TRUE);
        });
    });
}

CK_RV vkPKCS11xSslEncodeData(void* context, CK_BYTE_PTR dataIn, CK_ULONG dataInLength, CK_BYTE_PTR dataOut,
                             CK_ULONG_PTR dataOutLength)
{
    return Extension([&] {
        const auto client = Contexts::Instance().Find(context);
        return Destination(dataOut, dataOutLength).Deliver(client->keptRecords, [&] {
            Require(dataInLength != 0, CKR_ARGUMENTS_BAD);
            return client->Encode(Input(dataIn, dataInLength));
        });
    });
}

CK_RV vkPKCS11xSslDecodeData(void* context, CK_BYTE_PTR dataIn, CK_ULONG dataInLength, CK_BYTE_PTR dataOut,
                             CK_ULONG_PTR dataOutLength)
{
    return Extension([&] {
        const auto client = Contexts::Instance().Find(context);
        return Destination(dataOut, dataOutLength).Deliver(client->keptData, [&] {
            Require(dataInLength >= kRecordHeaderSize, CKR_ARGUMENTS_BAD);
            return client->Decode(Input(dataIn, dataInLength));
        });
    });
}

CK_RV vkPKCS11xSslGetPeerCertificate(void* context, CK_BYTE_PTR certificate, CK_ULONG_PTR certificateLength)
{
    return Extension([&] {
        const Destination destination(certificate, certificateLength);
        destination.Fill(Contexts::Instance().Find(context)->GetPeerCertificate());
    });
}

CK_RV vkPKCS11xSslGetPeerPublicKeyValue(void* context, CK_BYTE_PTR publicKeyValue, CK_ULONG_PTR publicKeyValueLength)
{
    return Extension([&] {
        const Destination destination(publicKeyValue, publicKeyValueLength);
        destination.Fill(Contexts::Instance().Find(context)->GetPeerPublicKeyValue());
    });
}

CK_RV vkPKCS11xSslCloseConnection(void* context)
{
    return Extension([&] { Contexts::Instance().Remove(context); });
}
