/*
 * Does the RSA arithmetic with OpenSSL's big numbers and builds and strips PKCS #1 v1.5 padding
 * itself. Keys are maps from tag to bytes, filled by Import or Generate and read by the other
 * functions. Signing pads and then applies the private key, deciphering applies it and then strips
 * the padding, and enciphering raises to the public exponent. Each of these blocks goes through
 * Operand, which holds it to the size and range of the modulus.
 */
#include "sim/Crypto.h"
#include "sim/Quarn/Keys.h"

#include <algorithm>
#include <openssl/rsa.h>

namespace sim::quarn::rsa {
namespace {

constexpr uint8_t kPublicExponent = 0x90;
constexpr uint8_t kModulus = 0x91;
constexpr uint8_t kPrivateExponent = 0x92;
// Holds p, then q; the next tag holds dp, dq and qInverse. CrtKey cuts them apart in this order.
constexpr uint8_t kPrimes = 0x93;
constexpr uint8_t kCrtValues = 0x94;

constexpr size_t kLargestModulus = 512;
constexpr int kLongestExponentBits = 64;
constexpr size_t kShortestPadding = 8;
constexpr uint8_t kSignatureBlock = 1;
constexpr uint8_t kEncryptionBlock = 2;

// The result is not negative even if the number is, which PrivateOperation relies on.
BigNum Reduced(const BIGNUM* number, const BIGNUM* modulus)
{
    const BigNumContext context(Check(BN_CTX_new()));
    BigNum result(Check(BN_new()));
    Check(BN_nnmod(result.get(), number, modulus, context.get()));
    return result;
}

BigNum Product(const BigNum& left, const BigNum& right)
{
    const BigNumContext context(Check(BN_CTX_new()));
    BigNum result(Check(BN_new()));
    Check(BN_mul(result.get(), left.get(), right.get(), context.get()));
    return result;
}

BigNum Power(const BigNum& base, const BigNum& exponent, const BigNum& modulus)
{
    const BigNumContext context(Check(BN_CTX_new()));
    BigNum result(Check(BN_new()));
    Check(BN_mod_exp(result.get(), base.get(), exponent.get(), modulus.get(), context.get()));
    return result;
}

// The five values come side by side, each half as long as the modulus.
struct CrtKey
{
    explicit CrtKey(const KeyParts& key)
    {
        // For a 128-byte modulus half is 64, so the primes take 128 bytes and the CRT values 192.
        const size_t half = Part(key, kModulus).size() / 2;
        Require(Part(key, kPrimes).size() == 2 * half && Part(key, kCrtValues).size() == 3 * half, sw::kWrongData);
        const Bytes values = Join(Part(key, kPrimes), Part(key, kCrtValues));
        Cursor cursor(values);
        for (BigNum* value : {&p, &q, &dp, &dq, &qInverse})
            *value = ToBigNum(cursor.Take(half));
    }

    BigNum p, q, dp, dq, qInverse;
};

// Tests that part equals whole mod (prime - 1): for prime 11 and whole 27 it must be 7. A prime of
// 1 is turned away first, as it would mean dividing by zero.
bool IsExponentFor(const BigNum& part, const BigNum& whole, const BigNum& prime)
{
    const BigNum order(Check(BN_dup(prime.get())));
    Check(BN_sub_word(order.get(), 1));
    return !BN_is_zero(order.get()) && BN_cmp(Reduced(whole.get(), order.get()).get(), part.get()) == 0;
}

// Private parts are accepted as a complete and consistent set: p times q is the modulus, dp and dq
// follow from d, and qInverse times q is 1 mod p.
void CheckPrivateParts(const KeyParts& key)
{
    Require(key.contains(kModulus) && key.contains(kPrivateExponent) && key.contains(kPrimes) &&
                key.contains(kCrtValues),
            sw::kWrongData);
    const CrtKey crt(key);
    const BigNum d = ToBigNum(Part(key, kPrivateExponent));
    Require(BN_cmp(Product(crt.p, crt.q).get(), ToBigNum(Part(key, kModulus)).get()) == 0 &&
                IsExponentFor(crt.dp, d, crt.p) && IsExponentFor(crt.dq, d, crt.q) &&
                BN_is_one(Reduced(Product(crt.qInverse, crt.q).get(), crt.p.get()).get()),
            sw::kWrongData);
}

// Counts significant bytes, so leading zeros in the stored modulus do not make the block longer.
size_t BlockSize(const KeyParts& key)
{
    return static_cast<size_t>(BN_num_bytes(ToBigNum(Part(key, kModulus)).get()));
}

BigNum Operand(const KeyParts& key, ByteView block)
{
    Require(block.size() == BlockSize(key), sw::kWrongLength);
    BigNum number = ToBigNum(block);
    Require(BN_cmp(number.get(), ToBigNum(Part(key, kModulus)).get()) < 0, sw::kWrongData);
    return number;
}

// Computes the power modulo each prime and joins the halves. With p = 11, q = 3, dp = 7, dq = 1
// and qInverse = 4, input 23 gives byP 1 and byQ 2. The difference -1 times 4 is -4, or 7 mod 11,
// and 7 * 3 + 2 = 23.
Bytes PrivateOperation(const KeyParts& key, ByteView block)
{
    const CrtKey crt(key);
    const BigNum input = Operand(key, block);
    const BigNum byP = Power(input, crt.dp, crt.p);
    const BigNum byQ = Power(input, crt.dq, crt.q);
    Check(BN_sub(byP.get(), byP.get(), byQ.get()));
    const BigNum result = Product(Reduced(Product(byP, crt.qInverse).get(), crt.p.get()), crt.q);
    Check(BN_add(result.get(), result.get(), byQ.get()));
    // The fixed length keeps leading zeros, without which Unpadded would not find its 00 02.
    return FromBigNum(result.get(), block.size());
}

Bytes Padded(const KeyParts& key, uint8_t blockType, ByteView message)
{
    const size_t size = BlockSize(key);
    // Must precede the subtraction below, which would wrap for a long message. The 3 stands for
    // the two leading bytes and the separator: a 128-byte block takes at most 117 bytes and gives
    // a 20-byte message 105 bytes of padding.
    Require(message.size() + kShortestPadding + 3 <= size, sw::kWrongLength);
    const size_t count = size - message.size() - 3;
    Bytes padding = blockType == kSignatureBlock ? Bytes(count, 0xFF) : Random(count);
    // A zero among the random bytes would pass for the separator and end the padding early.
    std::ranges::replace(padding, uint8_t{0}, uint8_t{1});
    return Join(Bytes{0, blockType}, padding, Bytes{0}, message);
}

Bytes Unpadded(ByteView block)
{
    Cursor cursor(block);
    Require(cursor.U16() == kEncryptionBlock, sw::kWrongData);
    for (size_t count = 0; !cursor.AtEnd(); ++count) {
        // The first zero ends the padding, so zeros in the message survive and an empty message is
        // possible. A block without a zero is refused after the loop.
        if (cursor.U8() == 0) {
            Require(count >= kShortestPadding, sw::kWrongData);
            return cursor.TakeRest();
        }
    }
    Refuse(sw::kWrongData);
}

} // namespace

KeyParts Import(ByteView objects, size_t size)
{
    KeyParts key = ParseKeyParts(objects, kCrtValues);
    // The size is in bytes. A missing modulus passes here, and the order of the tests keeps
    // key[kModulus] from adding an empty entry.
    Require(size != 0 && size <= kLargestModulus && (!key.contains(kModulus) || key[kModulus].size() == size),
            sw::kWrongData);
    // A key with public parts alone is fine, but one private part calls for the whole set.
    if (key.contains(kPrivateExponent) || key.contains(kPrimes) || key.contains(kCrtValues))
        CheckPrivateParts(key);
    return key;
}

KeyParts Generate(size_t size, ByteView exponent)
{
    const BigNum e = ToBigNum(exponent);
    Require(BN_is_odd(e.get()) && !BN_is_one(e.get()) && BN_num_bits(e.get()) <= kLongestExponentBits, sw::kWrongData);
    const Owned<RSA, RSA_free> pair(Check(RSA_new()));
    Check(RSA_generate_key_ex(pair.get(), static_cast<int>(8 * size), e.get(), nullptr));
    // Pads each value to half the modulus, the fixed width by which CrtKey splits them.
    const auto half = [&](auto get) { return FromBigNum(get(pair.get()), size / 2); };
    return {{kPublicExponent, FromBigNum(e.get())},
            {kModulus, FromBigNum(RSA_get0_n(pair.get()), size)},
            {kPrivateExponent, FromBigNum(RSA_get0_d(pair.get()), size)},
            {kPrimes, Join(half(RSA_get0_p), half(RSA_get0_q))},
            {kCrtValues, Join(half(RSA_get0_dmp1), half(RSA_get0_dmq1), half(RSA_get0_iqmp))}};
}

// Parts that the key lacks are left out rather than refused.
Bytes PublicKey(const KeyParts& key)
{
    Bytes content;
    if (key.contains(kModulus))
        Append(content, EncodeTlv(0x81, key.at(kModulus)));
    if (key.contains(kPublicExponent))
        Append(content, EncodeTlv(0x82, key.at(kPublicExponent)));
    return EncodeTlv(0x7F49, content);
}

// The message is padded as it stands; no hash is computed here.
Bytes Sign(const KeyParts& key, ByteView message)
{
    return PrivateOperation(key, Padded(key, kSignatureBlock, message));
}

Bytes Encipher(const KeyParts& key, Padding padding, ByteView message)
{
    // Without padding the caller must supply a full block, leading zeros included, or Operand
    // refuses it.
    const Bytes block = padding == Padding::Pkcs1 ? Padded(key, kEncryptionBlock, message) : Copy(message);
    const BigNum result =
        Power(Operand(key, block), ToBigNum(Part(key, kPublicExponent)), ToBigNum(Part(key, kModulus)));
    return FromBigNum(result.get(), block.size());
}

Bytes Decipher(const KeyParts& key, Padding padding, ByteView cryptogram)
{
    const Bytes block = PrivateOperation(key, cryptogram);
    return padding == Padding::Pkcs1 ? Unpadded(block) : block;
}

} // namespace sim::quarn::rsa
