/*
 * Carries keys, signatures and ciphertexts between OpenSSL's forms and those of the token, so that
 * each side can check the other. Signing and the RSA ciphers go through Begin, which prepares a
 * context for one operation, and Run, which performs it; a refusal on that path becomes an
 * exception through Ensure. Verification shares Begin but reports a failed last step as false. RSA
 * signatures pass unchanged, while EC ones are repacked in both directions.
 */
#include "Applets/Quarn/ReferenceKey.h"

#include "sim/Crypto.h"

#include <openssl/x509.h>

namespace vk::test {

namespace {

using Signature = sim::Owned<ECDSA_SIG, ECDSA_SIG_free>;
using Start = int (*)(EVP_PKEY_CTX*);
using Step = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

void Ensure(bool condition)
{
    if (!condition)
        throw std::runtime_error("OpenSSL refused");
}

sim::KeyContext Begin(EVP_PKEY* key, Start start, const char* digest = nullptr)
{
    sim::KeyContext context(EVP_PKEY_CTX_new(key, nullptr));
    Ensure(start(context.get()) == 1);
    // With a digest set, the input must be a hash of that digest's size, and RSA signing wraps it
    // in a DigestInfo; without one the data goes in raw.
    Ensure(!digest || EVP_PKEY_CTX_set_signature_md(context.get(), sim::DigestByName(digest)) == 1);
    return context;
}

Bytes Run(const sim::KeyContext& context, Step step, ByteView input)
{
    // OpenSSL reads `size` as the room there is and sets it to what was written; 512 bytes hold an
    // RSA result of up to 4096 bits.
    Bytes output(512);
    size_t size = output.size();
    Ensure(step(context.get(), output.data(), &size, input.data(), input.size()) == 1);
    output.resize(size);
    return output;
}

Bytes Crypt(EVP_PKEY* key, Start start, Step step, int padding, ByteView input)
{
    const sim::KeyContext context = Begin(key, start);
    Ensure(EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) == 1);
    return Run(context, step, input);
}

sim::Bytes Hash(const char* digest, ByteView data)
{
    return digest ? sim::Digest(digest, data) : sim::Copy(data);
}

sim::Bytes Integer(ByteView number)
{
    // A DER integer is signed and never empty: a top byte of 0x80 or more gets a zero before it,
    // and so does a number without digits. Thus 80 becomes 02 02 00 80, and 7F becomes 02 01 7F.
    const sim::Bytes digits = sim::FromBigNum(sim::ToBigNum(number).get());
    const bool needsZero = digits.empty() || digits.front() >= 0x80;
    return sim::EncodeTlv(0x02, sim::Join(sim::Bytes(needsZero ? 1 : 0), digits));
}

sim::Bytes Sequence(ByteView first, ByteView second)
{
    return sim::EncodeTlv(0x30, sim::Join(first, second));
}

} // namespace

ReferenceKey::ReferenceKey(EVP_PKEY* key) : m_Key(key, EVP_PKEY_free)
{
    // A failed generation or parse arrives as null and ends here, so no ReferenceKey is
    // constructed without a key.
    Ensure(key);
}

ReferenceKey ReferenceKey::Rsa(unsigned bits)
{
    return ReferenceKey(EVP_RSA_gen(bits));
}

ReferenceKey ReferenceKey::Ec(const char* curve)
{
    return ReferenceKey(EVP_EC_gen(curve));
}

ReferenceKey ReferenceKey::From(const Session& session, CK_OBJECT_HANDLE publicKey)
{
    const auto get = [&](CK_ATTRIBUTE_TYPE type) { return session.Get(publicKey, type); };
    const bool rsa = session.GetLong(publicKey, CKA_KEY_TYPE) == CKK_RSA;
    const sim::Bytes algorithm = rsa ? Sequence(Hex("0609 2A864886F70D010101"), Hex("0500"))
                                     : Sequence(Hex("0607 2A8648CE3D0201"), get(CKA_EC_PARAMS));
    const sim::Bytes key =
        rsa ? Sequence(Integer(get(CKA_MODULUS)), Integer(get(CKA_PUBLIC_EXPONENT))) : sim::Copy(get(CKA_EC_POINT));

    // This is the SubjectPublicKeyInfo that d2i_PUBKEY reads; the zero byte ahead of the key says
    // that the bit string has no unused bits. The EC point goes in as the token gives it, so it
    // must come without an OCTET STRING around it.
    const sim::Bytes info = Sequence(algorithm, sim::EncodeTlv(0x03, sim::Join(sim::Bytes(1), key)));
    const uint8_t* cursor = info.data();
    return ReferenceKey(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(info.size())));
}

Bytes ReferenceKey::CurveId(const char* curve)
{
    const ASN1_OBJECT* id = OBJ_nid2obj(OBJ_sn2nid(curve));
    return ToBytes(sim::EncodeTlv(0x06, {OBJ_get0_data(id), OBJ_length(id)}));
}

Bytes ReferenceKey::Number(const char* name) const
{
    BIGNUM* number = nullptr;
    // OpenSSL allocates the number because the pointer is null, and the BigNum below takes it
    // over.
    Ensure(EVP_PKEY_get_bn_param(m_Key.get(), name, &number) == 1);
    return ToBytes(sim::FromBigNum(sim::BigNum(number).get()));
}

Template ReferenceKey::CommonTemplate(CK_OBJECT_CLASS objectClass) const
{
    const Template key{{CKA_CLASS, objectClass}, {CKA_TOKEN, true}};
    if (IsRsa())
        return key.With({{CKA_KEY_TYPE, CKK_RSA}, {CKA_MODULUS, Number("n")}, {CKA_PUBLIC_EXPONENT, Number("e")}});

    char curve[64];
    Ensure(EVP_PKEY_get_group_name(m_Key.get(), curve, sizeof curve, nullptr) == 1);
    return key.With({{CKA_KEY_TYPE, CKK_EC}, {CKA_EC_PARAMS, CurveId(curve)}});
}

Template ReferenceKey::PublicTemplate() const
{
    if (IsRsa())
        return CommonTemplate(CKO_PUBLIC_KEY).With({{CKA_ENCRYPT, true}});

    Bytes point(256);
    size_t size = 0;
    Ensure(EVP_PKEY_get_octet_string_param(m_Key.get(), "pub", point.data(), point.size(), &size) == 1);
    return CommonTemplate(CKO_PUBLIC_KEY).With({{CKA_EC_POINT, ByteView(point).first(size)}});
}

Template ReferenceKey::PrivateTemplate() const
{
    // Number drops leading zeros, so the scalar is padded back to the key's full width: 32 bytes
    // on a 256-bit curve, even if its first byte is zero.
    if (!IsRsa())
        return CommonTemplate(CKO_PRIVATE_KEY)
            .With({{CKA_VALUE, sim::FromBigNum(sim::ToBigNum(Number("priv")).get(), Size())}});

    return CommonTemplate(CKO_PRIVATE_KEY)
        .With({{CKA_DECRYPT, true},
               {CKA_PRIVATE_EXPONENT, Number("d")},
               {CKA_PRIME_1, Number("rsa-factor1")},
               {CKA_PRIME_2, Number("rsa-factor2")},
               {CKA_EXPONENT_1, Number("rsa-exponent1")},
               {CKA_EXPONENT_2, Number("rsa-exponent2")},
               {CKA_COEFFICIENT, Number("rsa-coefficient1")}});
}

KeyHandles ReferenceKey::Import(const Session& session, const Template& more) const
{
    return {session.Create(PublicTemplate().With(more)), session.Create(PrivateTemplate().With(more))};
}

Bytes ReferenceKey::Sign(const char* digest, ByteView data) const
{
    Bytes signature = Run(Begin(m_Key.get(), EVP_PKEY_sign_init, digest), EVP_PKEY_sign, Hash(digest, data));
    if (IsRsa())
        return signature;

    // OpenSSL returns an EC signature as a DER sequence of r and s; the token's form is both at
    // fixed width, end to end, 64 bytes for a 256-bit curve.
    const uint8_t* cursor = signature.data();
    const Signature pair(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size())));
    return Concat(
        {sim::FromBigNum(ECDSA_SIG_get0_r(pair.get()), Size()), sim::FromBigNum(ECDSA_SIG_get0_s(pair.get()), Size())});
}

bool ReferenceKey::Verifies(const char* digest, ByteView data, ByteView signature) const
{
    const size_t half = signature.size() / 2;
    const sim::Bytes encoded =
        IsRsa() ? sim::Copy(signature) : Sequence(Integer(signature.first(half)), Integer(signature.subspan(half)));
    const sim::Bytes hash = Hash(digest, data);
    const sim::KeyContext context = Begin(m_Key.get(), EVP_PKEY_verify_init, digest);
    // An error, which OpenSSL may report as a negative number, counts as false just like a wrong
    // signature.
    return EVP_PKEY_verify(context.get(), encoded.data(), encoded.size(), hash.data(), hash.size()) == 1;
}

Bytes ReferenceKey::Encrypt(int padding, ByteView data) const
{
    return Crypt(m_Key.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, padding, data);
}

Bytes ReferenceKey::Decrypt(int padding, ByteView data) const
{
    return Crypt(m_Key.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, padding, data);
}

} // namespace vk::test
