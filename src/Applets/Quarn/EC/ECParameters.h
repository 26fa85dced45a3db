// Elliptic curves and ECDSA signatures, between the forms that PKCS#11 uses and those of the PKI applet.
#pragma once

#include "Applets/Quarn/QuarnTools.h"

namespace vk {

// A curve over a prime field. Numbers are big-endian.
struct ECParameters
{
    // The curve of secure messaging.
    static ECParameters Prime256v1();

    size_t GetFieldSize() const { return (m_FieldBits + 7) / 8; }

    size_t m_FieldBits = 0;
    Bytes m_Prime;
    Bytes m_A;
    Bytes m_B;
    Bytes m_BasePoint; // uncompressed
    Bytes m_Order;
    uint8_t m_Cofactor = 1;
};

// Takes a CKA_EC_PARAMS: a named curve or explicit parameters.
ECParameters ParseEcParameters(ByteView der);
// The curve's object identifier; empty when it is none of the named curves.
Bytes EncodeNamedCurve(const ECParameters& curve);
// Objects on issued cards name secp192k1 by another curve's identifier. Puts that right and leaves all else alone.
Bytes CorrectStoredEcParameters(ByteView der);

// The curve as the card takes it.
void AppendDomainParameters(TlvObject& object, const ECParameters& curve);

// From a sequence of two integers to r || s, each of at least `halfSize` bytes, and back.
Bytes EcSignatureFromDer(ByteView der, size_t halfSize);
Bytes EcSignatureToDer(ByteView signature);

} // namespace vk
