// The base of every driver's command layer: builds commands, sends them, and turns status words into CK_RV.
#pragma once

#include "SC/SCSender.h"
#include "Tools/Bytes.h"

#include <vkPKCS11.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>

namespace vk {

// One row of a driver's table of status words.
struct StatusMapping
{
    StatusWord status;
    CK_RV code;
};

constexpr std::optional<CK_RV> MapStatusWord(std::span<const StatusMapping> table, StatusWord status)
{
    for (const StatusMapping& row : table) {
        if (row.status == status)
            return row.code;
    }
    return std::nullopt;
}

// The pieces from which the drivers build their commands. A length goes in one byte: the sender gives a command of
// more than 255 data bytes its extended length.
template <class Number>
constexpr std::array<uint8_t, 1> Byte(Number value)
{
    return {static_cast<uint8_t>(value)};
}

Bytes LengthAndValue(ByteView value);
// The header, then Lc and the data.
Bytes Command(ByteView header, std::initializer_list<ByteView> data);

class AppletApdu
{
public:
    class [[nodiscard]] TransactionGuard
    {
    public:
        explicit TransactionGuard(AppletApdu& apdu) : m_Transaction(apdu.m_pSender) {}

    private:
        ScopedTransaction m_Transaction;
    };

    // `raw` goes to every SCSender::Transmit.
    AppletApdu(std::shared_ptr<SCSender> sender, StatusWord expected, bool raw);
    virtual ~AppletApdu() = default;
    AppletApdu(const AppletApdu&) = delete;
    AppletApdu& operator=(const AppletApdu&) = delete;

    virtual void Select() = 0;
    // Any word but the expected one is CKR_DEVICE_ERROR; a driver knows better.
    virtual void CheckStatusWord(StatusWord status);

    static Bytes MakeApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);
    static Bytes MakeApduWithP3(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t p3);
    static void AppendByte(Bytes& command, uint8_t byte);
    static void AppendWord(Bytes& command, uint16_t word);
    static void AppendBytes(Bytes& command, ByteView bytes);
    static void SetByte(Bytes& command, size_t index, uint8_t byte);

    void Send(ByteView command);
    // The answer's data, without the status word.
    Bytes SendReceive(ByteView command);
    StatusWord SendNoCheck(ByteView command);

protected:
    struct Answer
    {
        Bytes data;
        StatusWord status;
    };

    // Sends and checks nothing.
    Answer Exchange(ByteView command);

    SCSender& GetSender() const { return *m_pSender; }

private:
    std::shared_ptr<SCSender> m_pSender;
    StatusWord m_Expected;
    bool m_Raw;
};

} // namespace vk
