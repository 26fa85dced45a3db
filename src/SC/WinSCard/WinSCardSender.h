// One PC/SC connection to a card. It hides the transport's own status words, 61xx and 6Cxx, from the drivers.
#pragma once

#include "SC/WinSCard/WinSCardManager.h"

#include <atomic>

namespace vk {

class WinSCardSender : public SCSender
{
public:
    WinSCardSender(const std::shared_ptr<SCManager>& manager, const std::string& readerName);
    ~WinSCardSender() override;

    bool IsT1() const override { return m_T1; }
    StatusWord DoTransmit(ByteView command, Bytes& response, bool raw) override;
    Bytes GetATR() override;
    Bytes Control(uint32_t code, ByteView input) override;

protected:
    // Whether reconnecting is the cure for a transaction that could not be begun.
    virtual bool NeedsReconnect(LONG result) const { return result == SCARD_W_RESET_CARD; }

private:
    void DoBeginTransaction() override;
    void DoEndTransaction() override;

    LONG BeginAndCheckStatus();
    LONG RecoverAndBegin(LONG result);
    LONG ReconnectAndBegin();
    LONG ConnectAndBegin(LONG failure);
    LONG Reconnect();
    LONG ConfirmCard();

    LONG Exchange(ByteView command, Bytes& answer, const char* commandLabel, const char* answerLabel);
    Bytes Send(ByteView command);
    Bytes Resend(Bytes command, uint8_t expectedLength);
    Bytes CollectResponse(Bytes answer);

    const std::shared_ptr<WinSCardManager> m_pSCManager;
    CardConnection m_Card;
    uint32_t m_ReaderState = 0; // at the first connection
    size_t m_Transactions = 0;  // begun and not yet ended
    std::atomic<bool> m_T1 = false;
};

} // namespace vk
