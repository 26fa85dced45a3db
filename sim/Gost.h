// GOST R 34.10 through OpenSSL's engine, and GOST 28147-89 through libgcrypt.
//
// GOST R 34.10 values are in the order in which the cards exchange them, every number big-endian: a private key is 32
// bytes, a point X then Y, a signature r then s, and a hash the engine's digest reversed.
// A wrong length refuses the command with 67 00, a value that is no key with 6A 80.
#pragma once

#include "sim/Crypto.h"

namespace sim::gost {

// For Digest and Hmac.
constexpr const char* kDigest94 = "md_gost94";
constexpr const char* kDigest256 = "md_gost12_256";
constexpr const char* kDigest512 = "md_gost12_512";

constexpr size_t kKeySize = 32;
constexpr size_t kHashSize = 32;
constexpr size_t kPointSize = 64;
constexpr size_t kSignatureSize = 64;
constexpr size_t kBlockSize = 8;
constexpr size_t kUkmSize = 8;
constexpr size_t kMacSize = 4;
constexpr size_t kWrappedKeySize = kUkmSize + kKeySize + kMacSize;

// Between the cards' order and that of PKCS#11, X.509 and the engine, in either direction.
Bytes ReverseHalves(ByteView point);
Bytes SwapHalves(ByteView signature);

// The CryptoPro parameter sets. XchA is the curve A, XchB the curve C.
enum class Curve
{
    A = 1,
    B,
    C
};

// With 256-bit keys the two editions sign alike; they differ in the digest of the key agreement.
enum class Edition
{
    R2001 = 1,
    R2012
};

struct KeyPair
{
    Bytes secret;
    Bytes point;
};

// The same seed gives the same pair.
KeyPair MakeKeyPair(Curve curve, ByteView seed = Random(kKeySize));
Bytes PublicPoint(Curve curve, ByteView secret);
bool IsOnCurve(Curve curve, ByteView point);
Bytes Multiply(Curve curve, ByteView point, ByteView factor);

Bytes Sign(Curve curve, ByteView secret, ByteView hash);
// For known-answer tests, which dictate the number that is otherwise random.
Bytes SignWithNonce(Curve curve, ByteView secret, ByteView hash, ByteView nonce);
bool Verify(Curve curve, ByteView point, ByteView hash, ByteView signature);
// VKO of RFC 4357 and RFC 7836. The UKM and the resulting key are byte strings as the engine has them.
Bytes Agree(Curve curve, Edition edition, ByteView secret, ByteView peerPoint, ByteView ukm);

// The S-boxes of GOST 28147-89. No key is ever meshed.
enum class SBox
{
    Test,
    A,
    B,
    C,
    D,
    Z
};

Bytes EncryptEcb(SBox box, ByteView key, ByteView data);
Bytes DecryptEcb(SBox box, ByteView key, ByteView data);
Bytes EncryptCfb(SBox box, ByteView key, ByteView iv, ByteView data);
Bytes DecryptCfb(SBox box, ByteView key, ByteView iv, ByteView data);
// Four bytes. As the standard demands, a message of a single block is followed by a block of zeros.
Bytes Mac(SBox box, ByteView key, ByteView data, ByteView iv = Bytes(kBlockSize));
// RFC 4357, 6.5.
Bytes Diversify(SBox box, ByteView key, ByteView ukm);
// RFC 4357, 6.1 and 6.2: the UKM, the encrypted key and its MAC. Unwrapping gives nothing when the MAC is wrong.
Bytes WrapKey(SBox box, ByteView kek, ByteView ukm, ByteView key);
std::optional<Bytes> UnwrapKey(SBox box, ByteView kek, ByteView wrapped);

} // namespace sim::gost
