// The arithmetic of RSA and elliptic-curve keys. An operation that needs a part which the key lacks is refused with
// 69 85. PublicKey gives the template 7F 49, with what the key holds so far.
#pragma once

#include "sim/Quarn/File.h"

namespace sim::quarn {

const Bytes& Part(const KeyParts& key, uint8_t tag);
// From data objects whose tags lie between 90 and `lastTag`.
KeyParts ParseKeyParts(ByteView objects, uint8_t lastTag);

namespace rsa {
enum class Padding
{
    None,
    Pkcs1
};

// `size` is that of the modulus, in bytes. A key that is yet to be generated has no modulus.
KeyParts Import(ByteView objects, size_t size);
KeyParts Generate(size_t size, ByteView exponent);
Bytes PublicKey(const KeyParts& key);
Bytes Sign(const KeyParts& key, ByteView message);
Bytes Encipher(const KeyParts& key, Padding padding, ByteView message);
Bytes Decipher(const KeyParts& key, Padding padding, ByteView cryptogram);
} // namespace rsa

namespace ec {
// A key that is yet to be generated has only its curve.
KeyParts Import(ByteView objects);
KeyParts Generate(KeyParts curve);
Bytes PublicKey(const KeyParts& key);
// Signatures are in DER.
Bytes Sign(const KeyParts& key, ByteView hash);
bool Verify(const KeyParts& key, ByteView hash, ByteView signature);
// The x coordinate of the shared point.
Bytes Agree(const KeyParts& key, ByteView otherPoint);
const Bytes& Point(const KeyParts& key);
size_t FieldSize(const KeyParts& key);
} // namespace ec

} // namespace sim::quarn
