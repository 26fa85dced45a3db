// A card reader. A reader with functions of its own overrides Transmit, keeps its commands and passes on the rest.
#pragma once

#include "sim/Card.h"

namespace sim {

class Reader
{
public:
    virtual ~Reader() = default;

    // One exchange at a time reaches a reader. A Refusal that escapes becomes the answer's status word.
    virtual Bytes Transmit(Card& card, ByteView command) { return card.Transmit(command); }
    // SCardControl; no value means that the reader does not know the code.
    virtual std::optional<Bytes> Control(uint32_t /*code*/, ByteView /*input*/) { return std::nullopt; }

    // Transmit, with a Refusal turned into its answer.
    Bytes Exchange(Card& card, ByteView command)
    {
        try {
            return Transmit(card, command);
        } catch (const Refusal& refusal) {
            return Answer(refusal.status).Encode();
        }
    }
};

} // namespace sim
