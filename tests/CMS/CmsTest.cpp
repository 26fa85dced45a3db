/*
 * Makes keys on a simulated card, has OpenSSL issue a certificate for the public key, and checks
 * the card's CMS signatures with OpenSSL. CmsTest::Start prepares card, session, keys and
 * certificate in that order, and Parameter turns a request into the mechanism parameter that Sign
 * uses. SignedData wraps the resulting SignerInfo in a hand-built DER message, which OpenSSL
 * parses once and the accessors then query.
 */
#include "CMS/CmsTest.h"

#include <openssl/x509v3.h>

namespace vk::test {
namespace {

constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
// The constructed bit 0x20 is already included: SEQUENCE 0x10 gives 0x30, SET 0x11 gives 0x31, and
// context tag 0 gives 0xA0.
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kContext0 = 0xA0;

// The d2i functions move the pointer they are given, hence the local cursor. The null first
// argument makes them allocate a new object, which the caller must free.
template <class Object>
Object* Decode(Object* (*decode)(Object**, const unsigned char**, long), ByteView der)
{
    const uint8_t* cursor = der.data();
    return decode(nullptr, &cursor, static_cast<long>(der.size()));
}

// The i2d functions are called twice: with a null output to learn the length, then to write. The
// second call moves the cursor past the end, so it must not be used as the start of the result.
template <class Object>
Bytes Encode(int (*encode)(const Object*, unsigned char**), const Object* object)
{
    Bytes der(encode(object, nullptr));
    uint8_t* cursor = der.data();
    encode(object, &cursor);
    return der;
}

KeyHandles GenerateKeys(const Session& session, KeyKind kind)
{
    const Template publicKey{{CKA_TOKEN, true}, {CKA_VERIFY, true}};
    const Template privateKey{{CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_SIGN, true}};
    const auto generate = [&](CK_MECHANISM_TYPE mechanism, const Template& domain) {
        return session.GenerateKeyPair(mechanism, publicKey.With(domain), privateKey);
    };

    if (kind == KeyKind::Rsa)
        return generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {{CKA_MODULUS_BITS, 1024}, {CKA_PUBLIC_EXPONENT, "01 00 01"_hex}});
    if (kind == KeyKind::Gost) {
        return generate(CKM_GOSTR3410_KEY_PAIR_GEN,
                        {{CKA_GOSTR3410_PARAMS, Oid(NID_id_GostR3410_2001_CryptoPro_A_ParamSet)},
                         {CKA_GOSTR3411_PARAMS, Oid(NID_id_GostR3411_94_CryptoProParamSet)}});
    }
    // Serves both EC kinds; anything other than P256 that gets this far is given the P-384 curve.
    return generate(CKM_EC_KEY_PAIR_GEN,
                    {{CKA_EC_PARAMS, Oid(kind == KeyKind::P256 ? NID_X9_62_prime256v1 : NID_secp384r1)}});
}

// Rebuilds the SubjectPublicKeyInfo from the key's attributes, because OpenSSL takes public keys
// in that form and the token hands out only the parts.
Bytes PublicKeyInfo(const Session& session, CK_OBJECT_HANDLE publicKey)
{
    const auto get = [&](CK_ATTRIBUTE_TYPE type) { return session.Get(publicKey, type); };
    const auto info = [](int algorithm, ByteView parameters, ByteView key) {
        // The leading 00 is the BIT STRING's count of unused bits.
        return Der(kSequence, Der(kSequence, Oid(algorithm), parameters), Der(kBitString, "00"_hex, key));
    };

    switch (session.GetLong(publicKey, CKA_KEY_TYPE)) {
    case CKK_RSA:
        // The modulus has its top bit set, so without the 00 in front the INTEGER would be
        // negative. The exponent 01 00 01 needs no such byte.
        return info(NID_rsaEncryption, "05 00"_hex,
                    Der(kSequence, Der(kInteger, "00"_hex, get(CKA_MODULUS)), Der(kInteger, get(CKA_PUBLIC_EXPONENT))));
    case CKK_EC:
        // The point goes in as it is, so CKA_EC_POINT has to hold the bare point, without an OCTET
        // STRING around it.
        return info(NID_X9_62_id_ecPublicKey, get(CKA_EC_PARAMS), get(CKA_EC_POINT));
    default:
        return info(NID_id_GostR3410_2001, Der(kSequence, get(CKA_GOSTR3410_PARAMS), get(CKA_GOSTR3411_PARAMS)),
                    Der(kOctetString, get(CKA_VALUE)));
    }
}

Bytes IssueCertificate(ByteView publicKeyInfo, const CertificateForm& form)
{
    const OpenSSLWrapper issued(X509_new());
    const auto name = [](X509_NAME* target, std::string_view text) {
        return X509_NAME_add_entry_by_txt(target, "CN", MBSTRING_ASC, Ptr(text), static_cast<int>(text.size()), -1, 0);
    };
    // The chain stops at the first failing step and leaves made false. The certificate is valid
    // from now for 3600 seconds. X509_set_pubkey takes its own reference, so the temporary key may
    // be freed right after.
    bool made = X509_set_version(issued.Get(), X509_VERSION_3) &&
                ASN1_INTEGER_set_int64(X509_get_serialNumber(issued.Get()), form.serialNumber) &&
                name(X509_get_issuer_name(issued.Get()), "CA") && name(X509_get_subject_name(issued.Get()), "Signer") &&
                X509_gmtime_adj(X509_getm_notBefore(issued.Get()), 0) &&
                X509_gmtime_adj(X509_getm_notAfter(issued.Get()), 3600) &&
                X509_set_pubkey(issued.Get(), OpenSSLWrapper(Decode(d2i_PUBKEY, publicKeyInfo)).Get());
    if (!form.keyIdentifier.empty()) {
        // The extension's value is itself an OCTET STRING, so the identifier is wrapped and
        // decoded into the object that X509_add1_ext_i2d encodes again.
        const OpenSSLWrapper identifier(Decode(d2i_ASN1_OCTET_STRING, Der(kOctetString, form.keyIdentifier)));
        made = made && X509_add1_ext_i2d(issued.Get(), NID_subject_key_identifier, identifier.Get(), 0, 0);
    }
    // Signing comes last because the signature covers all fields set above. The issuer key is made
    // on the spot and then dropped, so no chain can be built to this certificate.
    if (!made || !X509_sign(issued.Get(), OpenSSLWrapper(EVP_EC_gen("P-256")).Get(), EVP_sha256()))
        throw std::runtime_error("OpenSSL made no certificate");
    return Encode(i2d_X509, issued.Get());
}

OpenSSLWrapper<CMS_ContentInfo> ReadMessage(ByteView signerInfo, ByteView certificate, int digestNid)
{
    // The fields must keep this order: version, digest algorithms, content type, certificates,
    // signer infos. The content type stands without content, which makes the signature detached.
    const Bytes signedData =
        Der(kSequence, "02 01 03"_hex, Der(kSet, Der(kSequence, Oid(digestNid))), Der(kSequence, Oid(NID_pkcs7_data)),
            Der(kContext0, certificate), Der(kSet, signerInfo));
    const Bytes der = Der(kSequence, Oid(NID_pkcs7_signed), Der(kContext0, signedData));
    OpenSSLWrapper message(Decode(d2i_CMS_ContentInfo, der), CMS_ContentInfo_free);
    // OpenSSL also reads encodings that are not strict DER, so the message is written back and
    // compared with the input. A difference fails the test but does not stop it.
    EXPECT_EQ(Encode(i2d_CMS_ContentInfo, message.Get()), der) << "not DER";
    return message;
}

} // namespace

Bytes Oid(int nid)
{
    // The result includes tag and length, so it fits both into Der and into attributes such as
    // CKA_EC_PARAMS. Objects for built-in NIDs belong to OpenSSL and are not freed.
    return Encode(i2d_ASN1_OBJECT, OBJ_nid2obj(nid));
}

SignedData::SignedData(ByteView signerInfo, ByteView certificate, int digestNid)
    : m_Message(ReadMessage(signerInfo, certificate, digestNid))
{
}

bool SignedData::Verifies(ByteView content) const
{
    const OpenSSLErrorScope errors;
    // The BIO reads the caller's memory without copying it, so content must outlive the
    // verification.
    const OpenSSLWrapper detached(BIO_new_mem_buf(Ptr(content), static_cast<int>(content.size())));
    // CMS_BINARY keeps line endings in the content from being translated, which would change the
    // digest. The chain check is off because the issuer is not trusted anywhere; the signature and
    // digest are still checked.
    const unsigned flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
    return CMS_verify(m_Message.Get(), nullptr, nullptr, detached.Get(), nullptr, flags) == 1;
}

CMS_SignerInfo* SignedData::Signer() const
{
    // Borrowed from the message: do not free it or use it after this SignedData is gone.
    return sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(m_Message.Get()), 0);
}

int SignedData::SignatureAlgorithm() const
{
    X509_ALGOR* algorithm = nullptr;
    CMS_SignerInfo_get0_algs(Signer(), nullptr, nullptr, nullptr, &algorithm);
    return OBJ_obj2nid(algorithm->algorithm);
}

int SignedData::ContentType() const
{
    // With -3 OpenSSL returns the value only if the attribute occurs exactly once and holds a
    // single value. Otherwise the pointer is null and the result is NID_undef.
    const void* type = CMS_signed_get0_data_by_OBJ(Signer(), OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT);
    return OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(type));
}

std::vector<int> SignedData::SignedAttributes() const
{
    std::vector<int> types;
    for (int i = 0; i < CMS_signed_get_attr_count(Signer()); ++i)
        types.push_back(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(Signer(), i))));
    return types;
}

void CmsTest::Start(std::string_view cardKind, KeyKind keyKind)
{
    card = &Insert(cardKind);
    Initialize();
    session = Session::AsUser();
    keys = GenerateKeys(*session, keyKind);
    // Has to come last, as it reads the public key through the session. The empty form means no
    // key identifier and serial number 0x1234.
    Certify({});
}

void CmsTest::Certify(const CertificateForm& form)
{
    // The bytes and the handle are set together: signing passes the handle, while a SignedData
    // needs the bytes of the same certificate.
    certificate = IssueCertificate(PublicKeyInfo(*session, keys.publicKey), form);
    certificateHandle = session->Create({{CKA_CLASS, CKO_CERTIFICATE},
                                         {CKA_CERTIFICATE_TYPE, CKC_X_509},
                                         {CKA_TOKEN, true},
                                         {CKA_SUBJECT, "Signer"},
                                         {CKA_VALUE, certificate}});
}

CK_CMS_SIG_PARAMS CmsTest::Parameter(const CmsRequest& request)
{
    // The returned structure points at these two members, not at locals, so they stay valid after
    // the return but the next call overwrites them.
    m_Signing.mechanism = request.signing;
    // The 0 never reaches the module, since without a digest the pointer below is null. Empty byte
    // fields likewise become null with length zero.
    m_Digest.mechanism = request.digest.value_or(0);
    return {certificateHandle,
            &m_Signing,
            request.digest ? &m_Digest : nullptr,
            request.contentType ? Ptr(request.contentType) : nullptr,
            request.requested.empty() ? nullptr : Ptr(request.requested),
            Len(request.requested),
            request.required.empty() ? nullptr : Ptr(request.required),
            Len(request.required)};
}

Bytes CmsTest::Sign(const CmsRequest& request, size_t partSize)
{
    return session->Sign({CKM_CMS_SIG, Parameter(request)}, keys.privateKey, content, partSize);
}

CK_RV CmsTest::SignInit(const Mechanism& mechanism) const
{
    // Calls the module function directly and returns its code, so a test can check a refused
    // mechanism or parameter.
    return Functions().C_SignInit(*session, mechanism.Get(), keys.privateKey);
}

} // namespace vk::test
