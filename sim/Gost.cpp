/*
 * Runs the public-key half through OpenSSL's GOST engine and the cipher half through libgcrypt. A
 * public-key function builds an EngineKey for the curve, puts a secret or a point into it and then
 * works either on the bare curve arithmetic or on an EVP context made from that key. The cipher
 * functions share RunCipher, while the MAC opens a handle of its own with the same S-box names.
 * Keys and handles live no longer than one call. Values come in and go out in the cards' order,
 * and the change to the engine's order happens right beside the engine's calls.
 */
#include "sim/Gost.h"

#include <array>
#include <gcrypt.h>
#include <openssl/err.h>

namespace sim::gost {
namespace {

void RequireSize(ByteView bytes, size_t size)
{
    Require(bytes.size() == size, sw::kWrongLength);
}

// A key of the engine, at first with nothing but its curve.
class EngineKey
{
public:
    // The range check comes first because the curve's number is the index into kNames: Curve::B is
    // 2, so 2 - 1 = 1 picks "B". Parameter generation then yields a key that has a group but
    // neither secret nor point.
    explicit EngineKey(Curve curve, Edition edition = Edition::R2001)
    {
        Require(curve >= Curve::A && curve <= Curve::C, sw::kWrongData);
        constexpr std::array kNames = {"A", "B", "C"};
        const int algorithm = edition == Edition::R2001 ? NID_id_GostR3410_2001 : NID_id_GostR3410_2012_256;
        const KeyContext context(Check(EVP_PKEY_CTX_new_id(algorithm, GostEngine())));
        Check(EVP_PKEY_paramgen_init(context.get()));
        Check(EVP_PKEY_CTX_ctrl_str(context.get(), "paramset", kNames.at(static_cast<size_t>(curve) - 1)));
        EVP_PKEY* key = nullptr;
        Check(EVP_PKEY_paramgen(context.get(), &key));
        m_Key.reset(key);
    }

    EVP_PKEY* Get() const { return m_Key.get(); }
    const EC_GROUP* Group() const { return EC_KEY_get0_group(Ec()); }
    const BIGNUM* Order() const { return EC_GROUP_get0_order(Group()); }
    KeyContext Context() const { return KeyContext(Check(EVP_PKEY_CTX_new(Get(), GostEngine()))); }

    // This can be const because it changes the EC_KEY behind m_Key and not the member itself.
    // OpenSSL copies the number, so the temporary may go.
    void SetSecret(ByteView secret) const
    {
        RequireSize(secret, kKeySize);
        Check(EC_KEY_set_private_key(Ec(), Scalar(secret).get()));
    }

    void SetPoint(ByteView point) const { Check(EC_KEY_set_public_key(Ec(), Decode(point).get())); }

    // BN_nnmod leaves a number from 0 to the order minus 1. Zero is a possible result that callers
    // have to deal with, and Scalar is the variant that refuses it.
    BigNum Reduce(ByteView bytes) const
    {
        BigNum number = ToBigNum(bytes);
        Check(BN_nnmod(number.get(), number.get(), Order(), Scratch()));
        return number;
    }

    BigNum Scalar(ByteView bytes) const
    {
        BigNum number = Reduce(bytes);
        Require(!BN_is_zero(number.get()), sw::kWrongData);
        return number;
    }

    // OpenSSL reads a point as the byte 04, X and Y, 65 bytes in all, and rejects coordinates that
    // do not satisfy the curve's equation. Such a rejection is an ordinary answer here, so the
    // mark drops the errors it queued and keeps those that were there before.
    EcPoint Decode(ByteView point) const
    {
        RequireSize(point, kPointSize);
        const Bytes encoded = Join(Bytes{POINT_CONVERSION_UNCOMPRESSED}, point);
        EcPoint decoded(Check(EC_POINT_new(Group())));
        ERR_set_mark();
        const int result = EC_POINT_oct2point(Group(), decoded.get(), encoded.data(), encoded.size(), Scratch());
        ERR_pop_to_mark();
        Require(result > 0, sw::kWrongData);
        return decoded;
    }

    // The null argument leaves the generator out of the sum, so the product is just factor times
    // point. A factor that is zero modulo the order is refused, since the point at infinity has no
    // affine coordinates.
    Bytes Multiply(const EC_POINT* point, ByteView factor) const
    {
        const EcPoint product(Check(EC_POINT_new(Group())));
        Check(EC_POINT_mul(Group(), product.get(), nullptr, point, Scalar(factor).get(), Scratch()));
        const BigNum x = ToBigNum({});
        const BigNum y = ToBigNum({});
        Check(EC_POINT_get_affine_coordinates(Group(), product.get(), x.get(), y.get(), Scratch()));
        return Join(FromBigNum(x.get(), kKeySize), FromBigNum(y.get(), kKeySize));
    }

    BN_CTX* Scratch() const { return m_Scratch.get(); }

private:
    // The pointer is borrowed from m_Key and must not be freed.
    EC_KEY* Ec() const { return static_cast<EC_KEY*>(Check(EVP_PKEY_get0(Get()))); }

    Key m_Key;
    // The const methods write to this working memory too, so one EngineKey must not serve two
    // threads at once.
    BigNumContext m_Scratch{Check(BN_CTX_new())};
};

void CheckGcrypt(gcry_error_t error)
{
    Require(error == 0, sw::kInternalError);
}

// libgcrypt wants gcry_check_version called before its other functions. The static makes that
// happen once, even when several threads arrive together.
void StartGcrypt()
{
    static const char* const version = gcry_check_version(nullptr);
    Require(version != nullptr, sw::kInternalError);
}

// The enumerator's number is the last part of the identifier, so the order of SBox matters:
// SBox::B is 2 and gives "1.2.643.2.2.31.2". Z lies under another branch.
std::string OidOf(SBox box)
{
    return box == SBox::Z ? "1.2.643.7.1.2.5.1.1" : "1.2.643.2.2.31." + std::to_string(static_cast<int>(box));
}

// ECB needs whole blocks and ignores the IV, so 32 bytes pass and 12 are refused. CFB takes data
// of any length but needs an IV of one block. The direction is simply the libgcrypt function
// passed as run.
Bytes RunCipher(decltype(gcry_cipher_encrypt) run, int mode, SBox box, ByteView key, ByteView iv, ByteView data)
{
    const bool blockwise = mode == GCRY_CIPHER_MODE_ECB;
    RequireSize(key, kKeySize);
    Require(blockwise ? data.size() % kBlockSize == 0 : iv.size() == kBlockSize, sw::kWrongLength);
    StartGcrypt();
    gcry_cipher_hd_t handle = nullptr;
    CheckGcrypt(gcry_cipher_open(&handle, GCRY_CIPHER_GOST28147, mode, 0));
    // From here on the handle is closed even when one of the checks below throws.
    const Owned<gcry_cipher_handle, gcry_cipher_close> owner(handle);
    CheckGcrypt(gcry_cipher_setkey(handle, key.data(), key.size()));
    CheckGcrypt(gcry_cipher_ctl(handle, GCRYCTL_SET_SBOX, OidOf(box).data(), 0));
    if (!blockwise)
        CheckGcrypt(gcry_cipher_setiv(handle, iv.data(), iv.size()));
    Bytes result(data.size());
    // The data pointer of an empty vector may be null, so an empty message skips the call and
    // gives an empty result.
    if (!data.empty())
        CheckGcrypt(run(handle, result.data(), result.size(), data.data(), data.size()));
    return result;
}

} // namespace

// Swapping the halves and then reversing the whole reverses each half in its place: 01 02 | 03 04
// becomes 03 04 | 01 02 and then 02 01 | 04 03. Doing it twice restores the input.
Bytes ReverseHalves(ByteView point)
{
    return Reversed(SwapHalves(point));
}

Bytes SwapHalves(ByteView signature)
{
    RequireSize(signature, kSignatureSize);
    return Join(signature.last(kKeySize), signature.first(kKeySize));
}

// A seed that is a multiple of the order would give the secret zero, which PublicPoint refuses, so
// one takes its place.
KeyPair MakeKeyPair(Curve curve, ByteView seed)
{
    const BigNum number = EngineKey(curve).Reduce(seed);
    const Bytes secret = FromBigNum(BN_is_zero(number.get()) ? BN_value_one() : number.get(), kKeySize);
    return {secret, PublicPoint(curve, secret)};
}

// The length is checked here because EngineKey::Multiply reduces a factor of any length.
Bytes PublicPoint(Curve curve, ByteView secret)
{
    RequireSize(secret, kKeySize);
    const EngineKey key(curve);
    return key.Multiply(EC_GROUP_get0_generator(key.Group()), secret);
}

// A point of the wrong length also counts as not on the curve. The key is made outside the try
// block, so an unknown curve still refuses.
bool IsOnCurve(Curve curve, ByteView point)
{
    const EngineKey key(curve);
    try {
        key.Decode(point);
        return true;
    } catch (const Refusal&) {
        return false;
    }
}

Bytes Multiply(Curve curve, ByteView point, ByteView factor)
{
    const EngineKey key(curve);
    return key.Multiply(key.Decode(point).get(), factor);
}

Bytes Sign(Curve curve, ByteView secret, ByteView hash)
{
    // The engine aborts the process on a digest of another length.
    RequireSize(hash, kHashSize);
    const EngineKey key(curve);
    key.SetSecret(secret);
    const KeyContext context = key.Context();
    Check(EVP_PKEY_sign_init(context.get()));
    Bytes signature(kSignatureSize);
    size_t size = signature.size();
    // The engine takes the digest in the opposite byte order and returns s before r, hence the
    // reversal here and the swap below. The reversed copy lives until the call returns.
    Check(EVP_PKEY_sign(context.get(), signature.data(), &size, Reversed(hash).data(), hash.size()));
    return SwapHalves(signature);
}

// Computes r as the X of nonce times generator, and s = r * secret + nonce * e, all modulo the
// order. With order 11, r 3, secret 4, nonce 5 and e 1, that is 12 + 5 = 17, so s is 6. The hash
// is not reversed, as no engine call sees it.
Bytes SignWithNonce(Curve curve, ByteView secret, ByteView hash, ByteView nonce)
{
    RequireSize(secret, kKeySize);
    RequireSize(hash, kHashSize);
    const EngineKey key(curve);
    const BigNum r = key.Scalar(Cursor(PublicPoint(curve, nonce)).Take(kKeySize));
    const BigNum e = key.Reduce(hash);
    // The standard replaces a hash that is zero modulo the order by one.
    if (BN_is_zero(e.get()))
        Check(BN_one(e.get()));
    // This number starts as the secret and is turned into s in place by the steps below.
    const BigNum s = key.Scalar(secret);
    Check(BN_mod_mul(s.get(), s.get(), r.get(), key.Order(), key.Scratch()));
    Check(BN_mod_mul(e.get(), e.get(), key.Scalar(nonce).get(), key.Order(), key.Scratch()));
    Check(BN_mod_add(s.get(), s.get(), e.get(), key.Order(), key.Scratch()));
    return Join(FromBigNum(r.get(), kKeySize), FromBigNum(s.get(), kKeySize));
}

// A wrong length or a point off the curve refuses, whereas a signature that does not match returns
// false. Since a mismatch is a normal result, its errors are taken off OpenSSL's queue.
bool Verify(Curve curve, ByteView point, ByteView hash, ByteView signature)
{
    RequireSize(hash, kHashSize);
    const Bytes swapped = SwapHalves(signature);
    const EngineKey key(curve);
    key.SetPoint(point);
    const KeyContext context = key.Context();
    Check(EVP_PKEY_verify_init(context.get()));
    ERR_set_mark();
    const int result = EVP_PKEY_verify(context.get(), swapped.data(), swapped.size(), Reversed(hash).data(), kHashSize);
    ERR_pop_to_mark();
    return result == 1;
}

Bytes Agree(Curve curve, Edition edition, ByteView secret, ByteView peerPoint, ByteView ukm)
{
    RequireSize(ukm, kUkmSize);
    Require(!Equal(ukm, Bytes(kUkmSize)), sw::kWrongData);
    const EngineKey own(curve, edition);
    own.SetSecret(secret);
    // The peer gets a key of the same curve and edition, because OpenSSL turns down a peer whose
    // type or parameters differ.
    const EngineKey peer(curve, edition);
    peer.SetPoint(peerPoint);
    const KeyContext context = own.Context();
    Check(EVP_PKEY_derive_init(context.get()));
    // The two -1 values stand for any key type and any operation. The call must follow the derive
    // initialisation, and the UKM is copied because the control takes a pointer to non-const data.
    Check(EVP_PKEY_CTX_ctrl(context.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, int{kUkmSize}, Copy(ukm).data()));
    Check(EVP_PKEY_derive_set_peer(context.get(), peer.Get()));
    Bytes shared(kKeySize);
    size_t size = shared.size();
    Check(EVP_PKEY_derive(context.get(), shared.data(), &size));
    return shared;
}

Bytes EncryptEcb(SBox box, ByteView key, ByteView data)
{
    return RunCipher(gcry_cipher_encrypt, GCRY_CIPHER_MODE_ECB, box, key, {}, data);
}

Bytes DecryptEcb(SBox box, ByteView key, ByteView data)
{
    return RunCipher(gcry_cipher_decrypt, GCRY_CIPHER_MODE_ECB, box, key, {}, data);
}

Bytes EncryptCfb(SBox box, ByteView key, ByteView iv, ByteView data)
{
    return RunCipher(gcry_cipher_encrypt, GCRY_CIPHER_MODE_CFB, box, key, iv, data);
}

Bytes DecryptCfb(SBox box, ByteView key, ByteView iv, ByteView data)
{
    return RunCipher(gcry_cipher_decrypt, GCRY_CIPHER_MODE_CFB, box, key, iv, data);
}

Bytes Mac(SBox box, ByteView key, ByteView data, ByteView iv)
{
    RequireSize(key, kKeySize);
    RequireSize(iv, kBlockSize);
    StartGcrypt();
    gcry_mac_hd_t handle = nullptr;
    CheckGcrypt(gcry_mac_open(&handle, GCRY_MAC_GOST28147_IMIT, 0, nullptr));
    const Owned<gcry_mac_handle, gcry_mac_close> owner(handle);
    CheckGcrypt(gcry_mac_setkey(handle, key.data(), key.size()));
    CheckGcrypt(gcry_mac_ctl(handle, GCRYCTL_SET_SBOX, OidOf(box).data(), 0));
    CheckGcrypt(gcry_mac_setiv(handle, iv.data(), iv.size()));
    CheckGcrypt(gcry_mac_write(handle, data.data(), data.size()));
    Bytes mac(kMacSize);
    // On the way in, this tells libgcrypt how many bytes of the MAC to hand out.
    size_t size = mac.size();
    CheckGcrypt(gcry_mac_read(handle, mac.data(), &size));
    return mac;
}

// Each UKM byte splits the eight little-endian words of the key into two sums, the lowest bit
// deciding on the first word. A byte of 05 puts words 0 and 2 into chosen and the other six into
// others, both wrapping modulo 2^32. The sums form the IV with which the key encrypts itself, and
// the result is the key for the next byte, so the order of the bytes matters.
Bytes Diversify(SBox box, ByteView key, ByteView ukm)
{
    RequireSize(ukm, kUkmSize);
    Bytes result = Copy(key);
    for (const uint8_t selector : ukm) {
        uint32_t chosen = 0;
        uint32_t others = 0;
        Cursor words(result);
        for (unsigned bit = 0; bit < 8; ++bit)
            ((selector >> bit & 1) != 0 ? chosen : others) += words.U32Le();
        result = EncryptCfb(box, result, Join(LittleEndian(chosen, 4), LittleEndian(others, 4)), result);
    }
    return result;
}

// The MAC covers the plain key and takes the UKM as its IV, which is also where the UKM's length
// gets checked.
Bytes WrapKey(SBox box, ByteView kek, ByteView ukm, ByteView key)
{
    RequireSize(key, kKeySize);
    return Join(ukm, EncryptEcb(box, kek, key), Mac(box, kek, key, ukm));
}

// Bytes 0 to 7 are the UKM, 8 to 39 the encrypted key and 40 to 43 the MAC. Decryption has to come
// first because the MAC is over the plain key.
std::optional<Bytes> UnwrapKey(SBox box, ByteView kek, ByteView wrapped)
{
    RequireSize(wrapped, kWrappedKeySize);
    Bytes key = DecryptEcb(box, kek, wrapped.subspan(kUkmSize, kKeySize));
    if (!Equal(Mac(box, kek, key, wrapped.first(kUkmSize)), wrapped.last(kMacSize)))
        return std::nullopt;
    return key;
}

} // namespace sim::gost
