// Protects commands and opens answers in the manner of ISO/IEC 7816-4: triple DES in CBC mode, and the MAC algorithm 3
// of ISO/IEC 9797-1 over a counter that moves on with every message.
#pragma once

#include "Tools/Bytes.h"

namespace vk {

class SMEncryptDecrypt
{
public:
    struct ProtectedCommand
    {
        Bytes apdu;
        bool expectsData; // the plain command had an Le
    };

    // Keys of 8, 16 or 24 bytes. Starts the counter anew.
    void SetKeys(ByteView encryptionKey, ByteView macKey);

    ProtectedCommand Wrap(ByteView command);
    // The plain data, followed by the status word that the MAC covers.
    Bytes Unwrap(ByteView answer, bool expectsData);

private:
    Bytes ComputeNextMac(ByteView message);

    Bytes m_EncKey;
    Bytes m_MacKey;
    uint64_t m_Ssc = 0;
};

} // namespace vk
