/*
 * Turns encoded bytes into signed ASN.1 structures and checks such structures, with a token doing
 * the key operations. SignatureScheme holds a copy of the caller's mechanism record, which decides
 * whether the token gets a GOST digest, the plain bytes or a DigestInfo. For signing, the result
 * is wrapped with an algorithm identifier and a bit string; for checking, SignedStructure takes
 * those parts out again. The certificate check stands apart from the scheme: it accepts GOST alone
 * and first imports the signer's key into the token.
 */
#include "Extensions/Signatures.h"

#include "Extensions/Der.h"
#include "Extensions/GostKeys.h"
#include "Tools/Functions.h"
#include "Tools/Tlv.h"

#include <algorithm>

namespace vk {
namespace {

// An RSA signature is as long as its modulus, so the largest modulus that OpenSSL accepts sets the
// room.
constexpr size_t kMaxRsaSignatureSize = OPENSSL_RSA_MAX_MODULUS_BITS / 8;
// The low three bits of an ASN1_BIT_STRING's flags count the unused bits of its last byte, from 0
// to 7.
constexpr long kUnusedBitsMask = 0x07;
constexpr ByteView kNoUnusedBits = "00"_hex;

struct HashingMechanism
{
    CK_MECHANISM_TYPE type;
    int algorithmNid;
};

// Mechanisms that hash by themselves. CKM_RSA_PKCS must stay out: with a row here, RsaInput would
// send it unhashed bytes.
constexpr HashingMechanism kHashingMechanisms[] = {
    {CKM_SHA1_RSA_PKCS, NID_sha1WithRSAEncryption},
    {CKM_SHA256_RSA_PKCS, NID_sha256WithRSAEncryption},
    {CKM_SHA384_RSA_PKCS, NID_sha384WithRSAEncryption},
    {CKM_SHA512_RSA_PKCS, NID_sha512WithRSAEncryption},
};

const HashingMechanism* FindHashingMechanism(CK_MECHANISM_TYPE type)
{
    const HashingMechanism* row = std::ranges::find(kHashingMechanisms, type, &HashingMechanism::type);
    return row == std::end(kHashingMechanisms) ? nullptr : row;
}

Bytes SoftwareDigest(int digestNid, ByteView data, CK_RV onFailure)
{
    const EVP_MD* algorithm = EVP_get_digestbynid(digestNid);
    // The buffer starts at the largest digest size and is cut to the size that EVP_Digest reports.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    Require(algorithm && EVP_Digest(data.data(), data.size(), digest.data(), &size, algorithm, nullptr), onFailure);
    digest.resize(size);
    return digest;
}

} // namespace

Bytes GostDigest(const TokenSession& token, bool onToken, ByteView data, CK_RV onFailure)
{
    if (!onToken)
        return SoftwareDigest(NID_id_GostR3411_94, data, CKR_FUNCTION_FAILED);
    return FailingAs(onFailure, [&] { return token.Digest({CKM_GOSTR3411, nullptr, 0}, data, kGostDigestSize); });
}

SignedStructure::SignedStructure(ByteView der, const X509_ALGOR* algorithm, const ASN1_BIT_STRING* value)
    : toBeSigned(DecodeTlv(der).value), algorithmNid(OBJ_obj2nid(algorithm->algorithm))
{
    // Until here `toBeSigned` is the content of the outer sequence, whose first element, header
    // included, is the signed part. If the content begins with 30 03 02 01 05, the encoded length
    // is 5, and the algorithm and signature that follow are cut off.
    toBeSigned.resize(DecodeTlv(toBeSigned).encodedLength);
    if ((value->flags & kUnusedBitsMask) == 0)
        signature = ToBytes(BytesOf(value));
}

SignatureScheme::SignatureScheme(const CK_MECHANISM* pMechanism)
{
    Require(pMechanism, CKR_ARGUMENTS_BAD);
    m_Mechanism = ReadRecord<CK_MECHANISM>(pMechanism);
}

bool SignatureScheme::IsKnown() const
{
    return IsGost() || m_Mechanism.mechanism == CKM_RSA_PKCS || FindHashingMechanism(m_Mechanism.mechanism);
}

int SignatureScheme::AlgorithmNid() const
{
    if (IsGost())
        return NID_id_GostR3411_94_with_GostR3410_2001;
    // CKM_RSA_PKCS has no row and is named as SHA-1 with RSA, so Sign also makes RsaInput build a
    // SHA-1 DigestInfo.
    const HashingMechanism* hashing = FindHashingMechanism(m_Mechanism.mechanism);
    return hashing ? hashing->algorithmNid : NID_sha1WithRSAEncryption;
}

void SignatureScheme::Describe(X509_ALGOR* algorithm) const
{
    Require(X509_ALGOR_set0(algorithm, OBJ_nid2obj(AlgorithmNid()), V_ASN1_NULL, nullptr), CKR_FUNCTION_FAILED);
}

// A mechanism that hashes gets the bytes themselves, any other their DigestInfo.
Bytes SignatureScheme::RsaInput(int algorithmNid, ByteView toBeSigned) const
{
    if (const HashingMechanism* hashing = FindHashingMechanism(m_Mechanism.mechanism)) {
        // The token will hash as its mechanism says, so CKM_SHA256_RSA_PKCS can only check a
        // structure that names sha256WithRSAEncryption.
        Require(algorithmNid == hashing->algorithmNid, CKR_SIGNATURE_INVALID);
        return ToBytes(toBeSigned);
    }
    int digestNid = NID_undef;
    int keyNid = NID_undef;
    // The algorithm is split into digest and key type: sha256WithRSAEncryption gives SHA-256 and
    // rsaEncryption. So CKM_RSA_PKCS can check several hashes, though it signs with SHA-1.
    Require(OBJ_find_sigid_algs(algorithmNid, &digestNid, &keyNid) && keyNid == NID_rsaEncryption,
            CKR_SIGNATURE_INVALID);
    const Bytes digest = SoftwareDigest(digestNid, toBeSigned, CKR_SIGNATURE_INVALID);
    return EncodeDigestInfo(ToDer(i2d_ASN1_OBJECT, OBJ_nid2obj(digestNid)), digest);
}

Bytes SignatureScheme::Sign(const TokenSession& token, CK_OBJECT_HANDLE privateKey, ByteView toBeSigned) const
{
    const Bytes signature = FailingAs(CKR_FUNCTION_FAILED, [&] {
        if (!IsGost())
            return token.Sign(m_Mechanism, privateKey, RsaInput(AlgorithmNid(), toBeSigned), kMaxRsaSignatureSize);
        const Bytes digest = GostDigest(token, IsHardwareHashOn(), toBeSigned, CKR_FUNCTION_FAILED);
        return token.Sign(kGostSignature, privateKey, digest, kGostSignatureSize);
    });

    const OpenSSLWrapper algorithm(X509_ALGOR_new());
    Describe(algorithm.Get());
    return EncodeSequence({ToBytes(toBeSigned), ToDer(i2d_X509_ALGOR, algorithm.Get()),
                           EncodeTlv(kTagBitString, false, Concat({kNoUnusedBits, signature}))});
}

void SignatureScheme::VerifyRsa(const TokenSession& token, CK_OBJECT_HANDLE publicKey,
                                const SignedStructure& structure) const
{
    token.Verify(m_Mechanism, publicKey, RsaInput(structure.algorithmNid, structure.toBeSigned), structure.signature);
}

void CheckCertificateSignature(const TokenSession& token, const X509* certificate, const X509* signer)
{
    const EVP_PKEY* signerKey = X509_get0_pubkey(signer);
    Require(signerKey, CKR_ATTRIBUTE_VALUE_INVALID);
    const CK_OBJECT_HANDLE key = ImportGostPublicKey(token, signerKey);

    const ASN1_BIT_STRING* value = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(&value, &algorithm, certificate);
    const SignedStructure structure(ToDer(i2d_X509, certificate), algorithm, value);
    // The outer algorithm lies outside the signed part, so it must equal the one inside.
    Require(structure.algorithmNid == NID_id_GostR3411_94_with_GostR3410_2001 &&
                X509_ALGOR_cmp(algorithm, X509_get0_tbs_sigalg(certificate)) == 0 &&
                structure.signature.size() == kGostSignatureSize,
            CKR_VK_CERT_SIGNATURE_INVALID);

    // The token hashes here whatever IsHardwareHashOn says.
    const Bytes digest = GostDigest(token, true, structure.toBeSigned, CKR_VK_CERT_SIGNATURE_INVALID);
    try {
        token.Verify(kGostSignature, key, digest, structure.signature);
    } catch (const Error& error) {
        // A signature mismatch gets the certificate's own code; other token errors go on
        // unchanged.
        Require(error.Code() != CKR_SIGNATURE_INVALID, CKR_VK_CERT_SIGNATURE_INVALID);
        throw;
    }
}

} // namespace vk
