// GOST R 34.11-94 digests in progress, each under a context byte, as the FX1 applet and the trusted-input reader
// keep them.
#pragma once

#include "sim/Apdu.h"

#include <map>

namespace sim::fx1 {

Bytes Hash(ByteView message);

class DigestContexts
{
public:
    // Contexts go round from 1 to 255, so a digest that is never finished is overwritten in the end.
    uint8_t Start();
    // These take a command's data, which starts with the context byte. An unknown one is refused with 6D 91.
    void Update(Cursor& data);
    Bytes Finish(Cursor& data); // returns the whole message
    void Clear() { m_Messages.clear(); }

private:
    std::map<uint8_t, Bytes> m_Messages;
    uint8_t m_Last = 0;
};

} // namespace sim::fx1
