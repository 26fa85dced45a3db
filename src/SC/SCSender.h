// The one channel to a card: a connection, its transactions, and an optional proxy that protects the commands.
#pragma once

#include "Tools/Bytes.h"
#include "Tools/Mutex.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vk {

// SW1 * 256 + SW2.
using StatusWord = uint32_t;

constexpr StatusWord kSwSuccess = 0x9000;

// Wraps commands and unwraps answers on their way through a sender.
class SCSenderProxy
{
public:
    virtual ~SCSenderProxy() = default;

    // The contract of SCSender::Transmit. Calls never overlap.
    virtual StatusWord Transmit(ByteView command, Bytes& response, bool raw) = 0;

protected:
    // Reaches the card without passing through the proxy again.
    StatusWord RawTransmit(ByteView command, Bytes& response, bool raw);

private:
    friend class SCSender;

    std::function<StatusWord(ByteView, Bytes&, bool)> m_RawFunction;
};

class SCSender
{
public:
    explicit SCSender(std::string readerName);
    virtual ~SCSender() = default;
    SCSender(const SCSender&) = delete;
    SCSender& operator=(const SCSender&) = delete;

    const std::string& GetReaderName() const { return m_ReaderName; }

    // A PC/SC transaction keeps other connections off the card but not the threads that share this one, so the
    // sender's lock is held from begin to end. Transactions nest.
    void BeginTransaction();
    void EndTransaction();

    // Keeps the slot's other threads off the card, without a transaction.
    using CardLock = std::unique_lock<RecursiveMutex>;
    [[nodiscard]] CardLock Lock() { return CardLock(m_Mutex); }

    // Replaces `response` by the answer's data followed by SW1 SW2; `command` must not lie inside it. Unless `raw`,
    // the command is normalised, a 61xx is collected, and 6Dxx and 6Exx come back as 00xx and 01xx.
    StatusWord Transmit(ByteView command, Bytes& response, bool raw);

    void SetProxy(std::shared_ptr<SCSenderProxy> proxy);

    // Runs when the connection has died and another takes its place, before anything is sent on that one. Nothing
    // proves that it leads to the same card: a new service, or a new reader of the same name, counts cards anew.
    void SetNewConnectionHandler(std::function<void()> handler);

    virtual bool IsT1() const = 0;
    // Transmit without the proxy.
    virtual StatusWord DoTransmit(ByteView command, Bytes& response, bool raw) = 0;
    // Empty when the reader does not give it.
    virtual Bytes GetATR() = 0;
    virtual Bytes Control(uint32_t code, ByteView input) = 0;

protected:
    static void NormalizeApdu(Bytes& command, bool raw);

    void NotifyNewConnection() const;

    virtual void DoBeginTransaction() = 0;
    virtual void DoEndTransaction() = 0;

private:
    std::string m_ReaderName;
    std::shared_ptr<SCSenderProxy> m_pProxy;
    std::function<void()> m_OnNewConnection;
    RecursiveMutex m_Mutex;
};

class [[nodiscard]] ScopedTransaction
{
public:
    explicit ScopedTransaction(std::shared_ptr<SCSender> sender);
    ~ScopedTransaction();
    ScopedTransaction(const ScopedTransaction&) = delete;
    ScopedTransaction& operator=(const ScopedTransaction&) = delete;

private:
    std::shared_ptr<SCSender> m_pSender;
};

} // namespace vk
