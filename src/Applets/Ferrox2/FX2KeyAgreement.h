// The host's half of the key agreements that open the protected channel: GOST R 34.10-2001 on the CryptoPro-A curve.
// Keys and points are big-endian, as the card sends them. Every failure is CKR_GENERAL_ERROR.
#pragma once

#include "Tools/OpenSSLWrappers.h"

namespace vk::FX2 {

class HostKey
{
public:
    // A fresh key pair.
    HostKey();
    explicit HostKey(ByteView privateKey);

    // X and Y of a fresh pair.
    Bytes EcPublicKeyToBytes() const;
    // X and Y of ukm * private key * peer, each with its least significant byte first.
    Bytes ComputeVkoPoint(ByteView peer, const BigNumber& ukm) const;

private:
    EC_KEY* GetGostEcKey() const;

    OpenSSLWrapper<EVP_PKEY> m_Key;
};

} // namespace vk::FX2
