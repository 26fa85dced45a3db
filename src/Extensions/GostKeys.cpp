/*
 * Converts GOST public keys between the token's 64-byte value with its parameter set identifier
 * and the engine's EVP_PKEY. InitGostPublicKey builds an engine key from token attributes, and
 * ImportGostPublicKey goes the other way and creates a token object. Both directions reach the EC
 * key inside through EcKeyOf, which checks nothing, so a key from elsewhere has to pass IsGostKey
 * first.
 */
#include "Extensions/GostKeys.h"

#include "Extensions/Der.h"
#include "Tools/OID.h"

namespace vk {
namespace {

constexpr int kCoordinateSize = kGostPublicKeySize / 2;

struct ParamSet
{
    OID::Entry oid;
    const char* name;
};

// The names are what the engine's "paramset" control string accepts.
constexpr ParamSet kParamSets[] = {
    {OID::kGostR3410CryptoProA, "A"},     {OID::kGostR3410CryptoProB, "B"},     {OID::kGostR3410CryptoProC, "C"},
    {OID::kGostR3410CryptoProXchA, "XA"}, {OID::kGostR3410CryptoProXchB, "XB"},
};

// The engine keeps its keys as EC keys, but OpenSSL's typed accessors refuse them.
EC_KEY* EcKeyOf(const EVP_PKEY* key)
{
    return static_cast<EC_KEY*>(EVP_PKEY_get0(key));
}

Bytes ParamSetOf(const EVP_PKEY* key)
{
    return ToDer(i2d_ASN1_OBJECT, OBJ_nid2obj(EC_GROUP_get_curve_name(EC_KEY_get0_group(EcKeyOf(key)))));
}

} // namespace

void RequireGostEngine(SourcePosition where)
{
    // The digest can be looked up only once an engine has registered it, so the lookup shows
    // whether GOST is available.
    Require(EVP_get_digestbynid(NID_id_GostR3411_94), CKR_FUNCTION_FAILED, where);
}

const char* ParamSetName(ByteView oid)
{
    for (const ParamSet& set : kParamSets) {
        if (OID::IsEqual(set.oid, oid))
            return set.name;
    }
    Raise(CKR_ATTRIBUTE_VALUE_INVALID);
}

OpenSSLWrapper<EVP_PKEY> InitGostPublicKey(ByteView value, ByteView paramSet)
{
    Log("%s: vkPKCS11 - InitGostPublicKey!\n");
    const char* name = ParamSetName(paramSet);
    Require(value.size() == kGostPublicKeySize, CKR_FUNCTION_FAILED);
    const BigNumber x(value.first(kCoordinateSize), true);
    const BigNumber y(value.last(kCoordinateSize), true);

    // Parameter generation yields a key that has the curve but no point yet; the point is set
    // below.
    const OpenSSLWrapper context(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, nullptr));
    EVP_PKEY* generated = nullptr;
    Require(EVP_PKEY_paramgen_init(context.Get()) > 0 && EVP_PKEY_CTX_ctrl_str(context.Get(), "paramset", name) > 0 &&
                EVP_PKEY_paramgen(context.Get(), &generated) > 0,
            CKR_FUNCTION_FAILED);
    OpenSSLWrapper key(generated);
    // OpenSSL also checks here that the point lies on the curve, so a damaged value fails instead
    // of giving an unusable key.
    Require(EC_KEY_set_public_key_affine_coordinates(EcKeyOf(key.Get()), x.Get(), y.Get()), CKR_FUNCTION_FAILED);
    return key;
}

bool IsGostKey(const EVP_PKEY* key)
{
    if (!key || EVP_PKEY_get_base_id(key) != NID_id_GostR3410_2001)
        return false;
    const EC_KEY* ecKey = EcKeyOf(key);
    return ecKey && EC_KEY_get0_group(ecKey) && EC_KEY_get0_public_key(ecKey);
}

Bytes GostPublicKeyValue(const EVP_PKEY* key, CK_RV onOtherKey)
{
    Require(IsGostKey(key), onOtherKey);
    const EC_KEY* ecKey = EcKeyOf(key);
    const BigNumber x;
    const BigNumber y;
    Require(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ecKey), EC_KEY_get0_public_key(ecKey), x.Get(), y.Get(),
                                            nullptr),
            onOtherKey);

    // A key may name a curve of the 512-bit standard.
    Bytes value(kGostPublicKeySize);
    // Pads short numbers with zeros at the end: x = 1 becomes 01 and 31 zero bytes. A number over
    // 32 bytes gives -1, so such a key fails with onOtherKey and is not cut short.
    Require(BN_bn2lebinpad(x.Get(), value.data(), kCoordinateSize) > 0 &&
                BN_bn2lebinpad(y.Get(), value.data() + kCoordinateSize, kCoordinateSize) > 0,
            onOtherKey);
    return value;
}

CK_OBJECT_HANDLE ImportGostPublicKey(const TokenSession& token, const EVP_PKEY* key)
{
    // Comes before ParamSetOf because it checks the key that ParamSetOf reads unchecked.
    const Bytes value = GostPublicKeyValue(key, CKR_ARGUMENTS_BAD);
    const Bytes paramSet = ParamSetOf(key);
    const CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    const CK_KEY_TYPE keyType = CKK_GOSTR3410;
    const CK_BBOOL no = CK_FALSE;
    const CK_BBOOL yes = CK_TRUE;
    // The attributes are built from the locals above, which have to live until CreateObject
    // returns.
    CK_ATTRIBUTE attributes[] = {
        BytesAttribute(CKA_VALUE, value),
        NumberAttribute(CKA_CLASS, keyClass),
        BytesAttribute(CKA_GOSTR3410_PARAMS, paramSet),
        BytesAttribute(CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro),
        NumberAttribute(CKA_TOKEN, no),
        NumberAttribute(CKA_KEY_TYPE, keyType),
        NumberAttribute(CKA_VERIFY, yes),
    };
    return token.CreateObject(attributes);
}

} // namespace vk
