#include "CMS/CMSSignature.h"

#include "CMS/CmsAttributes.h"
#include "Tools/OpenSSLWrappers.h"
#include "Tools/Tlv.h"

#include <openssl/x509v3.h>

#include <climits>

namespace vk {
namespace {

constexpr ByteView kContentTypeAttribute = "06 09 2A 86 48 86 F7 0D 01 09 03"_hex;
constexpr ByteView kMessageDigestAttribute = "06 09 2A 86 48 86 F7 0D 01 09 04"_hex;

// First bytes of a SET OF, and of the same as the SignerInfo's [0] and [1].
constexpr uint8_t kSetIdentifier = 0x31;
constexpr uint8_t kSignedAttributesIdentifier = 0xA0;
constexpr uint8_t kUnsignedAttributesIdentifier = 0xA1;

constexpr TlvTag kTagSubjectKeyIdentifier{TlvClass::Context, 0};
constexpr uint8_t kVersionWithIssuerAndSerial = 1;
constexpr uint8_t kVersionWithKeyIdentifier = 3;

bool IsAbsentOrSet(ByteView attributes)
{
    return attributes.empty() || attributes.front() == kSetIdentifier;
}

Bytes Retagged(ByteView set, uint8_t identifier)
{
    return Concat({std::array{identifier}, set.subspan(1)});
}

template <class... Arguments>
[[noreturn]] void RefuseCertificate(LogFormat complaint, const Arguments&... arguments)
{
    Log(complaint, arguments...);
    Raise(CKR_ATTRIBUTE_VALUE_INVALID, complaint.position);
}

OpenSSLWrapper<X509> ParseCertificate(ByteView der)
{
    Require(der.size() <= INT_MAX, CKR_ATTRIBUTE_VALUE_INVALID);
    const OpenSSLErrorScope errors;
    const OpenSSLWrapper input(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    X509* certificate = d2i_X509_bio(input.Get(), nullptr);
    if (!certificate)
        RefuseCertificate("%s: d2i_X509_bio is null (%s)\n", OpenSSLErrorText());
    return OpenSSLWrapper(certificate);
}

ByteView BytesOf(const ASN1_STRING* string)
{
    return {ASN1_STRING_get0_data(string), static_cast<size_t>(ASN1_STRING_length(string))};
}

Bytes KeyIdentifier(X509_EXTENSION* extension)
{
    try {
        return DecodeTlv(BytesOf(X509_EXTENSION_get_data(extension))).value;
    } catch (const Error&) {
        Raise(CKR_ATTRIBUTE_VALUE_INVALID);
    }
}

template <class Object>
Bytes Encode(const Object* object, int (*encode)(const Object*, unsigned char**))
{
    const OpenSSLErrorScope errors;
    const int length = encode(object, nullptr);
    if (length < 1)
        RefuseCertificate("%s: i2d_X509 is negative #1: (%s)\n", OpenSSLErrorText());
    Bytes der(length);
    uint8_t* cursor = der.data();
    if (encode(object, &cursor) < 1)
        RefuseCertificate("%s: i2d_X509 is negative #2: (%s)\n", OpenSSLErrorText());
    return der;
}

Bytes IssuerAndSerialNumber(X509* certificate)
{
    const X509_NAME* issuer = X509_get_issuer_name(certificate);
    const ASN1_INTEGER* serialNumber = X509_get_serialNumber(certificate);
    if (!issuer || !serialNumber)
        RefuseCertificate("%s: no issuer or serial number. issuer: %p. serialnumber: %p\n", issuer, serialNumber);
    if (BytesOf(serialNumber).empty())
        RefuseCertificate("%s: invalid serial number length: %d\n", 0);
    return EncodeSequence({Encode(issuer, i2d_X509_NAME), Encode(serialNumber, i2d_ASN1_INTEGER)});
}

} // namespace

CMSSignature::CMSSignature(Parts parts)
    : m_pDataDigetstOperation(std::move(parts.dataDigest)),
      m_pAttributeDigestOperation(std::move(parts.attributeDigest)), m_DigestAlgorithm(parts.digestAlgorithm),
      m_pSignatureOperation(std::move(parts.signature)), m_SignatureAlgorithm(parts.signatureAlgorithm),
      m_ContentType(GetContentTypeOid(parts.contentType)), m_RequestedAttributes(ToBytes(parts.requestedAttributes)),
      m_RequiredAttributes(ToBytes(parts.requiredAttributes))
{
    Assert(m_pSignatureOperation, "m_pSignatureOperation");
    Assert(m_pDataDigetstOperation, "m_pDataDigetstOperation");
    Require(IsAbsentOrSet(m_RequiredAttributes) && IsAbsentOrSet(m_RequestedAttributes), CKR_MECHANISM_PARAM_INVALID);
    m_Signer = GetSignerIdentifier(parts.certificate);

    // A trial run gives the size. All ones is the signature whose DER integers are longest.
    const Bytes trialAttributes = BuildSignedAttributes(Bytes(m_pDataDigetstOperation->GetDigestSize()));
    m_SignatureSize = BuildSignerInfo(trialAttributes, Bytes(m_pSignatureOperation->GetSignatureSize(), 0xFF)).size();
    Assert(m_SignatureSize <= 0xFFFF, "m_SignatureSize <= 0xFFFF");
}

CMSSignature::SignerIdentifier CMSSignature::GetSignerIdentifier(ByteView certificate)
{
    const OpenSSLWrapper<X509> parsed = ParseCertificate(certificate);
    const int position = X509_get_ext_by_NID(parsed.Get(), NID_subject_key_identifier, -1);
    if (position < 0)
        return {IssuerAndSerialNumber(parsed.Get()), kVersionWithIssuerAndSerial};

    const Bytes keyIdentifier = KeyIdentifier(X509_get_ext(parsed.Get(), position));
    return {EncodeTlv(kTagSubjectKeyIdentifier, false, keyIdentifier), kVersionWithKeyIdentifier};
}

void CMSSignature::DoInit()
{
    m_pDataDigetstOperation->Init();
}

void CMSSignature::DoUpdate(ByteView data)
{
    m_pDataDigetstOperation->Update(data);
}

size_t CMSSignature::DoSignFinal(MutableByteView out)
{
    const Bytes signedAttributes = BuildSignedAttributes(m_pDataDigetstOperation->Final());
    const Bytes input = InputToSign(signedAttributes);

    m_pSignatureOperation->Init();
    m_pSignatureOperation->Update(input);
    const Bytes signerInfo = BuildSignerInfo(signedAttributes, m_pSignatureOperation->SignFinal());

    if (m_SignatureAlgorithm.form != CmsSigningForm::MessageToPlainPair)
        Assert(signerInfo.size() == GetSignatureSize(), "signerInfo.size() == GetSignatureSize()");
    return CopyTo(out, signerInfo);
}

void CMSSignature::DoVerifyFinal(ByteView /*signature*/)
{
    Raise(CKR_FUNCTION_NOT_SUPPORTED);
}

Bytes CMSSignature::BuildSignedAttributes(ByteView digest) const
{
    CmsAttributes attributes;
    if (!m_RequiredAttributes.empty())
        attributes = ParseCmsAttributes(m_RequiredAttributes);
    Require(!HasCmsAttribute(attributes, kMessageDigestAttribute), CKR_MECHANISM_PARAM_INVALID);
    Require(!HasCmsAttribute(attributes, kContentTypeAttribute), CKR_MECHANISM_PARAM_INVALID);

    AddCmsAttribute(attributes, kContentTypeAttribute, EncodeTlv(kTagObjectIdentifier, false, m_ContentType));
    AddCmsAttribute(attributes, kMessageDigestAttribute, EncodeTlv(kTagOctetString, false, digest));
    return EncodeCmsAttributes(attributes);
}

Bytes CMSSignature::InputToSign(ByteView signedAttributes)
{
    if (!m_pAttributeDigestOperation)
        return ToBytes(signedAttributes);

    m_pAttributeDigestOperation->Init();
    m_pAttributeDigestOperation->Update(signedAttributes);
    Bytes digest = m_pAttributeDigestOperation->Final();
    if (m_SignatureAlgorithm.form == CmsSigningForm::DigestInfo)
        return EncodeDigestInfo(m_DigestAlgorithm, digest);
    return digest;
}

Bytes CMSSignature::BuildSignerInfo(ByteView signedAttributes, ByteView signature) const
{
    const bool isPlainPair = m_SignatureAlgorithm.form == CmsSigningForm::MessageToPlainPair;
    std::vector<Bytes> members = {
        EncodeUnsignedInteger(std::array{m_Signer.version}),
        m_Signer.der,
        EncodeAlgorithmIdentifier(m_DigestAlgorithm, false),
        Retagged(signedAttributes, kSignedAttributesIdentifier),
        EncodeAlgorithmIdentifier(m_SignatureAlgorithm.oid, m_SignatureAlgorithm.hasNullParameter),
        EncodeTlv(kTagOctetString, false, isPlainPair ? EncodeIntegerPair(signature) : ToBytes(signature)),
    };
    if (!m_RequestedAttributes.empty())
        members.push_back(Retagged(m_RequestedAttributes, kUnsignedAttributesIdentifier));
    return EncodeSequence(std::move(members));
}

} // namespace vk
