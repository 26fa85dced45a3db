// The premaster secret as a TLS client sends it (GostR3410-KeyTransport, RFC 4490).
// The GOST engine's own reader is kept away from it: a field of the wrong length makes it abort the process.
#pragma once

#include "Software/Gost28147.h"
#include "Tools/OpenSSLWrappers.h"

#include <optional>

namespace vk {

struct KeyTransport
{
    // Throws for anything but a complete structure with the right field lengths.
    static KeyTransport Decode(ByteView encoding);

    // The CryptoPro key unwrap of RFC 4357. A wrong MAC throws.
    Bytes Unwrap(ByteView keyEncryptionKey) const;

    Bytes encryptedKey;
    Bytes mac;
    const Gost28147SBox* sBox = nullptr;
    std::optional<OpenSSLWrapper<EVP_PKEY>> ephemeralKey; // absent when the client used its certificate's key
    Bytes ukm;
};

} // namespace vk
