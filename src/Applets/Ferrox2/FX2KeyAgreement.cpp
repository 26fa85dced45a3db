/*
 * Makes host keys through OpenSSL's GOST support and multiplies points for the key agreement.
 * MakeKey yields either a full pair or bare curve parameters, which the second constructor
 * completes with a given private key. Results leave through Coordinates as X and Y joined.
 */
#include "Applets/Ferrox2/FX2KeyAgreement.h"

#include "Applets/Ferrox2/FX2Common.h"
#include "Software/OpenSSLCall.h"
#include "Tools/ByteReader.h"
#include "Tools/Functions.h"

namespace vk::FX2 {
namespace {

constexpr size_t kCoordinateSize = GOST_PUBLIC_KEY_SIZE / 2;

// OpenSSL reports failure as 0 and, from some EVP calls, as a negative number, so only values
// above 0 pass; -2 would count as true in a plain test.
void Check(int result, SourcePosition where = SourcePosition::Current())
{
    Require(result > 0, CKR_GENERAL_ERROR, where);
}

OpenSSLWrapper<EVP_PKEY> MakeKey(int (*init)(EVP_PKEY_CTX*), int (*make)(EVP_PKEY_CTX*, EVP_PKEY**))
{
    const OpenSSLErrorScope errors;
    const OpenSSLWrapper context(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, nullptr));
    Check(init(context.Get()));
    Check(EVP_PKEY_CTX_ctrl_str(context.Get(), "paramset", "A"));
    // Must be null, so that OpenSSL allocates the key itself.
    EVP_PKEY* key = nullptr;
    Check(make(context.Get(), &key));
    return OpenSSLWrapper(key);
}

struct Coordinates
{
    Coordinates(const EC_GROUP* group, const EC_POINT* point)
    {
        Require(group && point, CKR_GENERAL_ERROR);
        const BigNumber numberX;
        const BigNumber numberY;
        Check(EC_POINT_get_affine_coordinates(group, point, numberX.Get(), numberY.Get(), nullptr));
        x = numberX.ToBytes();
        y = numberY.ToBytes();
    }

    Bytes Joined()
    {
        // Keeps X and Y at fixed places: the joined value must be 64 bytes, which ReversePublicKey
        // asserts and splits in the middle.
        NormalizeLength(kCoordinateSize, x);
        NormalizeLength(kCoordinateSize, y);
        return Concat({x, y});
    }

    Bytes x;
    Bytes y;
};

} // namespace

HostKey::HostKey() : m_Key(MakeKey(EVP_PKEY_keygen_init, EVP_PKEY_keygen)) {}

// Sets the private number alone; no public point is computed, so EcPublicKeyToBytes raises
// CKR_GENERAL_ERROR on such a key.
HostKey::HostKey(ByteView privateKey) : m_Key(MakeKey(EVP_PKEY_paramgen_init, EVP_PKEY_paramgen))
{
    const OpenSSLErrorScope errors;
    Check(EC_KEY_set_private_key(GetGostEcKey(), BigNumber(privateKey).Get()));
}

EC_KEY* HostKey::GetGostEcKey() const
{
    auto* key = static_cast<EC_KEY*>(EVP_PKEY_get0(m_Key.Get()));
    Require(key, CKR_GENERAL_ERROR);
    return key;
}

Bytes HostKey::EcPublicKeyToBytes() const
{
    const OpenSSLErrorScope errors;
    Coordinates key(EC_KEY_get0_group(GetGostEcKey()), EC_KEY_get0_public_key(GetGostEcKey()));
    Log("%s: keyDataX.size() = %d: %s\n", key.x.size(), key.x);
    Log("%s: keyDataY.size() = %d: %s\n", key.y.size(), key.y);
    return key.Joined();
}

Bytes HostKey::ComputeVkoPoint(ByteView peer, const BigNumber& ukm) const
{
    const OpenSSLErrorScope errors;
    const EC_GROUP* group = EC_KEY_get0_group(GetGostEcKey());
    const BIGNUM* privateKey = EC_KEY_get0_private_key(GetGostEcKey());
    Require(group && privateKey, CKR_GENERAL_ERROR);
    const OpenSSLWrapper context(BN_CTX_new());

    // A point that is not on the curve is refused here.
    ByteReader reader(peer, CKR_GENERAL_ERROR);
    const BigNumber x(reader.Read(kCoordinateSize));
    const BigNumber y(reader.Read(kCoordinateSize));
    const OpenSSLWrapper peerPoint(EC_POINT_new(group));
    Check(EC_POINT_set_affine_coordinates(group, peerPoint.Get(), x.Get(), y.Get(), context.Get()));

    const BigNumber factor;
    // Set before the private key goes into the factor, to ask OpenSSL for constant-time arithmetic
    // on it.
    BN_set_flags(factor.Get(), BN_FLG_CONSTTIME);
    // Folding the ukm into the private key first leaves a single point multiplication; with key 5,
    // ukm 3 and order 7 the factor is 15 mod 7 = 1.
    Check(BN_mod_mul(factor.Get(), privateKey, ukm.Get(), EC_GROUP_get0_order(group), context.Get()));
    const OpenSSLWrapper shared(EC_POINT_new(group));
    Check(EC_POINT_mul(group, shared.Get(), nullptr, peerPoint.Get(), factor.Get(), context.Get()));
    return ReversePublicKey(Coordinates(group, shared.Get()).Joined());
}

} // namespace vk::FX2
