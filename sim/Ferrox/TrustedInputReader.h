// A reader that hashes what is about to be signed. It keeps the commands of class F0 to itself and hands all others
// to the reader behind it, which may be a PinpadReader.
//
//     sim::service::Plug(sim::TrustedInputReader::kName, reader);
#pragma once

#include "sim/Ferrox/DigestContexts.h"
#include "sim/Reader.h"

namespace sim {

class TrustedInputReader : public Reader
{
public:
    static constexpr const char* kName = "TELVANIK 0"; // the module knows such a reader by its first eight letters

    explicit TrustedInputReader(std::shared_ptr<Reader> behind = std::make_shared<Reader>())
        : m_Behind(std::move(behind))
    {
    }

    std::vector<Bytes> Messages() const; // the data of every finished digest
    std::vector<Bytes> Commands() const; // the reader's own
    // Stands in front of the reader's own commands, as Card::SetHook does for the card's.
    void SetHook(Hook hook);

    Bytes Transmit(Card& card, ByteView command) override;
    std::optional<Bytes> Control(uint32_t code, ByteView input) override { return m_Behind->Control(code, input); }

private:
    Answer Process(const Command& command);

    const std::shared_ptr<Reader> m_Behind;
    mutable std::recursive_mutex m_Mutex;
    fx1::DigestContexts m_Digests;
    std::vector<Bytes> m_Messages;
    std::vector<Bytes> m_Commands;
    std::shared_ptr<Hook> m_Hook;
};

} // namespace sim
