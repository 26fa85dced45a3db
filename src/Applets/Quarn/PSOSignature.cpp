/*
 * Signs on the card, and verifies RSA signatures on the host and EC signatures on the card.
 * CheckKey decides whether a mechanism and a key go together, and Create then builds the RSA or
 * the EC variant. When an operation ends, FinishDigest produces the bytes to be signed, for
 * signing and verifying alike. The variants supply the largest input, the conversion of the card's
 * answer and the verification.
 */
#include "Applets/Quarn/PSOSignature.h"

#include "Applets/Quarn/EC/ECParameters.h"
#include "Software/SWDigestFactory.h"
#include "Tools/Functions.h"
#include "Tools/Math.h"
#include "Tools/Tlv.h"

#include <algorithm>

namespace vk {

struct PSOSignature::Scheme
{
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    // Without a value the caller's data is signed as it is, and the host computes no hash.
    std::optional<CK_MECHANISM_TYPE> digest;
    ByteView digestOid; // empty where no DigestInfo goes around the hash
};

namespace {

// Each mechanism appears once, since FindScheme takes the first match. An RSA row with a digest
// needs its identifier, or the bare hash would be signed without a DigestInfo.
constexpr PSOSignature::Scheme kSchemes[] = {
    {CKM_RSA_PKCS, CKK_RSA, std::nullopt, {}},
    {CKM_SHA1_RSA_PKCS, CKK_RSA, CKM_SHA_1, "06 05 2B 0E 03 02 1A"_hex},
    {CKM_SHA256_RSA_PKCS, CKK_RSA, CKM_SHA256, "06 09 60 86 48 01 65 03 04 02 01"_hex},
    {CKM_SHA384_RSA_PKCS, CKK_RSA, CKM_SHA384, "06 09 60 86 48 01 65 03 04 02 02"_hex},
    {CKM_SHA512_RSA_PKCS, CKK_RSA, CKM_SHA512, "06 09 60 86 48 01 65 03 04 02 03"_hex},
    {CKM_ECDSA, CKK_EC, std::nullopt, {}},
    {CKM_ECDSA_SHA1, CKK_EC, CKM_SHA_1, {}},
};

constexpr uint8_t kP1Sign = 0x9E;
constexpr uint8_t kP1Verify = 0x00;
constexpr uint8_t kP2Rsa = 0x8A;
constexpr uint8_t kP2Ec = 0x91;
constexpr uint8_t kTagInput = 0x80;
constexpr uint8_t kTagSignature = 0x9E;

const PSOSignature::Scheme* FindScheme(const CK_MECHANISM& mechanism)
{
    const auto* scheme = std::ranges::find(kSchemes, mechanism.mechanism, &PSOSignature::Scheme::mechanism);
    return scheme == std::end(kSchemes) ? nullptr : scheme;
}

// The card pads what it signs. It does not verify: the host does, with the public key's attributes.
class RSASignature final : public PSOSignature
{
public:
    RSASignature(const Scheme& scheme, const CardKey& key) : PSOSignature(scheme, key, kP2Rsa, key.ReadSize())
    {
        // A smaller size would make the subtraction in GetMaxInputSize wrap. A 256-byte key leaves
        // 245 bytes for the input.
        Require(GetSignatureSize() > kMinPaddingSize, CKR_DEVICE_ERROR);
    }

private:
    // Three fixed bytes, 00 01 before the padding and 00 after it, and at least eight bytes of FF.
    static constexpr size_t kMinPaddingSize = 11;

    size_t GetMaxInputSize() const override { return GetSignatureSize() - kMinPaddingSize; }

    Bytes FormatSignature(Bytes answer) const override
    {
        Require(!answer.empty(), CKR_DEVICE_ERROR);
        // A signature with leading zeros can come back shorter, and is padded to full length. A
        // longer one goes through unchanged and is refused by DoSignFinal.
        if (answer.size() < GetSignatureSize())
            NormalizeLength(GetSignatureSize(), answer);
        return answer;
    }

    void VerifySignature(ByteView expected, ByteView signature) const override
    {
        const Bytes modulus = m_Key.GetKey().GetAttribute(CKA_MODULUS, false);
        const Bytes exponent = m_Key.GetKey().GetAttribute(CKA_PUBLIC_EXPONENT, false);
        const size_t size = modulus.size();
        Require((size == 1024 / 8 || size == 2048 / 8) && !exponent.empty(), CKR_KEY_TYPE_INCONSISTENT);

        // Otherwise a signature plus the modulus would be a second valid one.
        Bytes number = ToBytes(signature);
        NormalizeLength(size, number);
        // Both are big-endian and of the same length, so comparing them byte by byte compares the
        // numbers.
        Require(number.size() == size && std::ranges::lexicographical_compare(number, modulus), CKR_SIGNATURE_INVALID);

        std::optional<Bytes> block = BnModExp(number, exponent, modulus);
        if (!block)
            Raise(CKR_GENERAL_ERROR);
        // A valid block begins with a zero byte, which must be in place for the comparison below.
        NormalizeLength(size, *block);

        // Building the one valid block leaves no room for a lenient parser.
        Require(expected.size() <= size - kMinPaddingSize, CKR_SIGNATURE_INVALID);
        // For a 256-byte modulus and a 51-byte input there are 202 bytes of FF. The check above
        // keeps the count at eight or more.
        const Bytes padding(size - expected.size() - 3, 0xFF);
        Require(*block == Concat({"00 01"_hex, padding, "00"_hex, expected}), CKR_SIGNATURE_INVALID);
    }
};

// The card takes and gives signatures in DER.
class ECSignature final : public PSOSignature
{
public:
    // The signature holds r and s, each as wide as the field: 2 * 66 = 132 bytes for secp521r1.
    ECSignature(const Scheme& scheme, const CardKey& key)
        : PSOSignature(scheme, key, kP2Ec,
                       2 * ParseEcParameters(key.GetKey().GetAttribute(CKA_EC_PARAMS)).GetFieldSize())
    {
    }

private:
    size_t GetMaxInputSize() const override { return 128; }

    Bytes FormatSignature(Bytes answer) const override { return EcSignatureFromDer(answer, GetSignatureSize() / 2); }

    // The card compares the signature with the hash. Its answer is not looked at, so a signature
    // counts as valid when the call returns without raising an error.
    void VerifySignature(ByteView expected, ByteView signature) const override
    {
        TlvObject data{kTagFcp};
        AppendTlv(data, kTagSignature, EcSignatureToDer(signature));
        AppendTlv(data, kTagInput, expected);
        m_Key.PerformSecurityOperation(kP1Verify, kP2Ec, data);
    }
};

} // namespace

// Must succeed before Create is called, which asserts that the mechanism is known. A mechanism or
// key that does not fit is declined, but a mechanism parameter raises an error, since none of
// these schemes takes one.
std::optional<Declined> PSOSignature::CheckKey(const CK_MECHANISM& mechanism, const AppletObject& key,
                                               CK_OBJECT_CLASS keyClass)
{
    const Scheme* scheme = FindScheme(mechanism);
    if (!scheme) {
        Log("%s: Unsupported mechanism: 0x%X\n", mechanism.mechanism);
        return Decline(CKR_MECHANISM_INVALID);
    }
    Require(!mechanism.pParameter && mechanism.ulParameterLen == 0, CKR_MECHANISM_PARAM_INVALID);
    if (!key.HasAttributeLong(CKA_KEY_TYPE, scheme->keyType))
        return Decline(CKR_KEY_TYPE_INCONSISTENT);
    if (!key.HasAttributeBool(CKA_TOKEN, true) || !key.HasAttributeLong(CKA_CLASS, keyClass))
        return Decline(CKR_KEY_TYPE_INCONSISTENT);
    return std::nullopt;
}

std::unique_ptr<PSOSignature> PSOSignature::Create(const CK_MECHANISM& mechanism, const CardKey& key)
{
    const Scheme* found = FindScheme(mechanism);
    Assert(found, "scheme");
    const Scheme& scheme = *found;
    if (scheme.keyType == CKK_RSA)
        return std::make_unique<RSASignature>(scheme, key);
    return std::make_unique<ECSignature>(scheme, key);
}

// A scheme without a digest leaves the digest operation null, and FinishDigest tells the two cases
// apart by that.
PSOSignature::PSOSignature(const Scheme& scheme, CardKey key, uint8_t psoP2, size_t signatureSize)
    : DigestingSignature(scheme.digest ? SWDigestFactory::Create({*scheme.digest, nullptr, 0}) : nullptr),
      m_Key(std::move(key)), m_PsoP2(psoP2), m_SignatureSize(signatureSize), m_DigestOid(scheme.digestOid)
{
}

// With a digest operation, its result replaces m_Digest. Without one, m_Digest must already hold
// the caller's data, which may be neither empty nor longer than the variant allows. Only a scheme
// with an identifier then gets a DigestInfo around the hash; ECDSA with SHA-1 passes on the bare
// 20 bytes.
Bytes PSOSignature::FinishDigest()
{
    if (m_pDigestOp)
        m_Digest = m_pDigestOp->Final();
    else
        Require(!m_Digest.empty() && m_Digest.size() <= GetMaxInputSize(), CKR_DATA_LEN_RANGE);
    return m_DigestOid.empty() ? m_Digest : EncodeDigestInfo(m_DigestOid, m_Digest);
}

size_t PSOSignature::DoSignFinal(MutableByteView out)
{
    const Bytes result = FormatSignature(m_Key.PerformSecurityOperation(kP1Sign, m_PsoP2, {kTagInput, FinishDigest()}));
    // Both variants bring their result up to at least the signature size, so what passes this
    // check has exactly that size.
    Require(result.size() <= GetSignatureSize(), CKR_GENERAL_ERROR);
    return CopyTo(out, result);
}

void PSOSignature::DoVerifyFinal(ByteView signature)
{
    VerifySignature(FinishDigest(), signature);
}

} // namespace vk
