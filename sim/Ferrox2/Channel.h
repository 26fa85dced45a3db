// The card's end of an FX2 protected channel, from the challenge on: key confirmation, then commands and answers.
#pragma once

#include "sim/Ferrox2/Types.h"

namespace sim::fx2 {

// The session key of a channel that is bound to a PIN.
Bytes AgreeOnPin(ByteView cardSecret, ByteView hostPoint, ByteView pin);

class Channel
{
public:
    Channel(Bytes key, Bytes counter);

    static bool IsWrapped(const Command& command);

    Bytes Challenge() const;
    // The card's proof of the key, or nothing when the host's is wrong.
    std::optional<Bytes> Confirm(ByteView hostProof) const;

    // Nothing for a command that was changed or comes out of turn.
    std::optional<Command> Unwrap(const Command& command);
    Answer Wrap(const Answer& answer, bool bare);

    // The cipher key and the MAC key: nothing outside the card may ever show them.
    std::vector<Bytes> Keys() const { return {m_Key, m_MacKey}; }

private:
    void Step();
    Bytes Mac(ByteView message) const;

    Bytes m_Key;
    Bytes m_MacKey;
    Bytes m_Counter;
};

} // namespace sim::fx2
