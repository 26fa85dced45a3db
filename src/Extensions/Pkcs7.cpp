// PKCS#7 signed data: signing with a GOST token key, verifying in software or on the token, and parsing.
#include "Extensions/Der.h"
#include "Extensions/GostKeys.h"
#include "Extensions/Signatures.h"

using namespace vk;

namespace {

using Message = OpenSSLWrapper<PKCS7>;

// Passed to the token as the parameter of the signing mechanism, 7 bytes without a terminator.
constexpr std::string_view kUseTime = "useTime";

// The certificate is either read from the token or decoded from the caller's bytes; the private
// key is in both cases a handle on the token.
struct Signer
{
    OpenSSLWrapper<X509> certificate;
    CK_OBJECT_HANDLE privateKey;
};

// One signer, no signed attributes, and as yet neither content nor signature.
Message StartMessage(const TokenSession& token, X509* certificate, std::span<const CK_OBJECT_HANDLE> extraCertificates)
{
    // Borrowed from the certificate, so it is not freed here. It is null when the certificate's
    // key cannot be decoded; a readable key of another kind fails further down with
    // CKR_FUNCTION_FAILED.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    Require(key, CKR_ATTRIBUTE_VALUE_INVALID);

    Message message(PKCS7_new());
    // The type has to be set first, since it creates the signed-data part that the content and the
    // certificates go into. Adding a certificate takes a reference, so the temporaries in the loop
    // below may go.
    Require(PKCS7_set_type(message.Get(), NID_pkcs7_signed) && PKCS7_content_new(message.Get(), NID_pkcs7_data) &&
                PKCS7_add_certificate(message.Get(), certificate),
            CKR_FUNCTION_FAILED);
    for (const CK_OBJECT_HANDLE extra : extraCertificates)
        Require(PKCS7_add_certificate(message.Get(), token.ReadCertificate(extra).Get()), CKR_FUNCTION_FAILED);

    // Records the signer's issuer, serial number and digest, and announces the digest in the
    // message. UsesGostDigest looks for both when the message is verified on the token.
    Require(IsGostKey(key) &&
                PKCS7_add_signature(message.Get(), certificate, key, EVP_get_digestbynid(NID_id_GostR3411_94)),
            CKR_FUNCTION_FAILED);
    return message;
}

// Null unless there is exactly one.
PKCS7_SIGNER_INFO* OnlySignerInfo(PKCS7* message)
{
    // The count is -1 for a missing list, so a message of another type also gives null. The result
    // belongs to the message.
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(message);
    return sk_PKCS7_SIGNER_INFO_num(infos) == 1 ? sk_PKCS7_SIGNER_INFO_value(infos, 0) : nullptr;
}

// Copies the bytes. The length must fit an int: Input has checked this for the caller's data, and
// a signature is far shorter.
void SetString(ASN1_STRING* string, ByteView bytes)
{
    Require(ASN1_STRING_set(string, bytes.data(), static_cast<int>(bytes.size())), CKR_HOST_MEMORY);
}

Bytes Sign(const TokenSession& token, const Signer& signer, std::span<const CK_OBJECT_HANDLE> extraCertificates,
           ByteView data, CK_FLAGS flags)
{
    const Message message = StartMessage(token, signer.certificate.Get(), extraCertificates);

    // A digest is not the content that it stands for, so it never goes into the message.
    if (flags & (VK_PKCS7_DETACHED | VK_PKCS7_DATA_IS_HASH))
        Require(PKCS7_set_detached(message.Get(), 1), CKR_FUNCTION_FAILED);
    else
        SetString(message->d.sign->contents->d.data, data);

    const Bytes digest = flags & VK_PKCS7_DATA_IS_HASH
                             ? ToBytes(data)
                             : GostDigest(token, flags & VK_PKCS7_HARDWARE_HASH, data, CKR_FUNCTION_FAILED);
    // Matters most when the caller supplies the digest: 20 bytes passed with VK_PKCS7_DATA_IS_HASH
    // are refused before the token is asked to sign.
    Require(digest.size() == kGostDigestSize, CKR_DATA_LEN_RANGE);

    // A mechanism takes a pointer to modifiable bytes, so the constant is copied. The copy must
    // live until the token has signed.
    Bytes parameter = ToBytes(AsBytes(kUseTime));
    const CK_MECHANISM withTime = {CKM_GOSTR3410, parameter.data(), kUseTime.size()};
    const Bytes signature = FailingAs(CKR_FUNCTION_FAILED, [&] {
        return token.Sign(flags & VK_PKCS7_USE_TIME ? withTime : kGostSignature, signer.privateKey, digest,
                          kGostSignatureSize);
    });
    // StartMessage added exactly one signer, so the result is not null. With no signed attributes
    // the signature is over the content's digest itself, and nothing else has to be encoded first.
    SetString(OnlySignerInfo(message.Get())->enc_digest, signature);
    return ToDer(i2d_PKCS7, message.Get());
}

// The process-wide switch can only add the flag; when it is off, a caller's own flag still counts.
CK_FLAGS WithHardwareHashSwitch(CK_FLAGS flags)
{
    return IsHardwareHashOn() ? flags | VK_PKCS7_HARDWARE_HASH : flags;
}

bool IsSignedData(const PKCS7* message)
{
    // The content of a PKCS#7 structure is optional, so a message may name the signed type and
    // still have a null d.sign.
    return PKCS7_type_is_signed(message) && message->d.sign;
}

// Null unless the message has exactly one signer and carries that signer's certificate.
X509* OnlySignerCertificate(PKCS7* message)
{
    // The type is tested first because d.sign is read below. The certificate returned is borrowed
    // and lives only as long as the message.
    const PKCS7_SIGNER_INFO* info = IsSignedData(message) ? OnlySignerInfo(message) : nullptr;
    if (!info)
        return nullptr;
    return X509_find_by_issuer_and_serial(message->d.sign->cert, info->issuer_and_serial->issuer,
                                          info->issuer_and_serial->serial);
}

// Null for a detached message, and for content that is no octet string.
const ASN1_OCTET_STRING* AttachedContent(const PKCS7* signedData)
{
    return PKCS7_get_octet_string(signedData->d.sign->contents);
}

// For callers that read d.sign directly, as AttachedContent does without a check of its own.
Message DecodeSignedData(ByteView envelope)
{
    Message message = FromDer(d2i_PKCS7, envelope, CKR_FUNCTION_FAILED);
    Require(IsSignedData(message.Get()), CKR_FUNCTION_FAILED);
    return message;
}

// A missing signer certificate or missing content is no error here: it becomes empty bytes, which
// leave that output untouched. Attached content of zero length looks the same to the caller as a
// detached message.
void StoreSignerAndContent(PKCS7* signedData, const AllocatedOutput& certificate, const AllocatedOutput& data)
{
    const X509* signer = OnlySignerCertificate(signedData);
    const ASN1_OCTET_STRING* content = AttachedContent(signedData);
    AllocatedOutput::StoreBoth(certificate, signer ? ToDer(i2d_X509, signer) : Bytes(), data,
                               content ? BytesOf(content) : ByteView());
}

bool NamesGostDigest(const X509_ALGOR* algorithm)
{
    return OBJ_obj2nid(algorithm->algorithm) == NID_id_GostR3411_94;
}

// The digest must be announced by the message and also be the one the signer names. If the message
// announces SHA-256 and GOST but its signer names SHA-256, the answer is false.
bool UsesGostDigest(const PKCS7* signedData, const PKCS7_SIGNER_INFO* info)
{
    const STACK_OF(X509_ALGOR)* announced = signedData->d.sign->md_algs;
    for (int i = 0; i < sk_X509_ALGOR_num(announced); ++i) {
        if (NamesGostDigest(sk_X509_ALGOR_value(announced, i)))
            return NamesGostDigest(info->digest_alg);
    }
    return false;
}

// With signed attributes the signature covers them, and they hold the digest of the content.
Bytes SignedDigest(const TokenSession& token, bool onToken, const PKCS7_SIGNER_INFO* info, ByteView content)
{
    Bytes digest = GostDigest(token, onToken, content, CKR_SIGNATURE_INVALID);
    // The count is -1 for a missing list and 0 for an empty one; in both cases the signature
    // covers the content's digest directly.
    if (sk_X509_ATTRIBUTE_num(info->auth_attr) <= 0)
        return digest;

    // This attribute ties the content to the signature. Without the comparison, a valid signature
    // over the attributes would be accepted with any content. The type is tested before the union
    // is read as an octet string.
    const ASN1_TYPE* stated = PKCS7_get_signed_attribute(info, NID_pkcs9_messageDigest);
    Require(stated && stated->type == V_ASN1_OCTET_STRING && Equal(BytesOf(stated->value.octet_string), digest),
            CKR_SIGNATURE_INVALID);

    // In the message the attributes carry a context tag, but the signature covers them as a SET.
    // PKCS7_ATTR_VERIFY writes that tag and keeps the order in which they arrived; sorting them
    // could change the signed bytes.
    const auto encode = [](const STACK_OF(X509_ATTRIBUTE) * attributes, unsigned char** position) {
        return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(attributes), position,
                             ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    };
    return GostDigest(token, onToken, ToDer(encode, info->auth_attr), CKR_SIGNATURE_INVALID);
}

void VerifyOnToken(const TokenSession& token, PKCS7* message, const CK_BYTE* data, CK_ULONG dataLength, CK_FLAGS flags)
{
    // This also rejects messages that are not signed data, so the signer info and d.sign can be
    // read below without further checks.
    const X509* signer = OnlySignerCertificate(message);
    if (!signer) {
        Log("%s: Incorrect number of signers\n");
        throw Error(CKR_ARGUMENTS_BAD);
    }
    // A certificate without a usable GOST key fails here with CKR_ARGUMENTS_BAD. The imported
    // object stays in the session after this function returns.
    const CK_OBJECT_HANDLE key = ImportGostPublicKey(token, X509_get0_pubkey(signer));

    const PKCS7_SIGNER_INFO* info = OnlySignerInfo(message);
    const ByteView signature = BytesOf(info->enc_digest);
    const ASN1_OCTET_STRING* attached = AttachedContent(message);
    // A detached message for which the caller passes no data ends here as an invalid signature, as
    // does a signature that is not 64 bytes long.
    Require((data || attached) && UsesGostDigest(message, info) && signature.size() == kGostSignatureSize,
            CKR_SIGNATURE_INVALID);

    // The caller's data takes precedence over attached content, and its length is checked only
    // when there is data.
    const ByteView content = data ? Input(data, dataLength) : BytesOf(attached);
    // Chooses only where the digests are computed; the signature itself is checked by the token
    // either way.
    const bool digestOnToken = WithHardwareHashSwitch(flags) & VK_PKCS7_HARDWARE_HASH;
    token.Verify(kGostSignature, key, SignedDigest(token, digestOnToken, info, content), signature);
}

// Whether OpenSSL can compute every digest that the message announces.
bool KnowsEveryDigest(const PKCS7* signedData)
{
    const STACK_OF(X509_ALGOR)* announced = signedData->d.sign->md_algs;
    for (int i = 0; i < sk_X509_ALGOR_num(announced); ++i) {
        // NID_undef means that OpenSSL does not know the identifier at all; a known one may still
        // lack an implementation.
        const int nid = OBJ_obj2nid(sk_X509_ALGOR_value(announced, i)->algorithm);
        if (nid == NID_undef || !EVP_get_digestbyname(OBJ_nid2sn(nid)))
            return false;
    }
    return true;
}

bool VerifiesInSoftware(PKCS7* message, const CK_BYTE* data, CK_ULONG dataLength)
{
    // A null content makes OpenSSL use what is attached. PKCS7_NOVERIFY leaves out the check of
    // the signer's certificate chain, so success means only that the signature matches the
    // certificate in the message.
    if (!data)
        return PKCS7_verify(message, nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) == 1;
    // PKCS7_verify copies detached content into a buffer of its own, which it loses when a digest is unknown.
    if (IsSignedData(message) && !KnowsEveryDigest(message))
        return false;
    // Reads the caller's bytes in place, so they must not change until the verification ends.
    const OpenSSLWrapper content = ReadingBuffer(Input(data, dataLength));
    return PKCS7_verify(message, nullptr, nullptr, content.Get(), nullptr, PKCS7_NOVERIFY) == 1;
}

} // namespace

CK_RV vkPKCS11xPKCS7Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength,
                         CK_OBJECT_HANDLE signCertificate, CK_BYTE_PTR* envelope, CK_ULONG_PTR envelopeLength,
                         CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE_PTR certificates, CK_ULONG certificatesLength,
                         CK_ULONG flags)
{
    return Extension([&] {
        // The arguments are checked before the engine is looked for and the session is used, so a
        // bad pointer is reported as such even without an engine.
        const ByteView content = Input(data, dataLength);
        const AllocatedOutput output(envelope, envelopeLength);
        Require(signCertificate, CKR_ARGUMENTS_BAD);
        RequireGostEngine();

        const TokenSession token(session);
        // A zero handle asks for the private key to be found through the certificate.
        const CK_OBJECT_HANDLE key = privateKey ? privateKey : token.FindPrivateKey(signCertificate);
        output.Store(Sign(token, {token.ReadCertificate(signCertificate), key},
                          OptionalArray(certificates, certificatesLength), content, WithHardwareHashSwitch(flags)));
    });
}

CK_RV vkPKCS11xPKCS7SignEx(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength,
                           CK_BYTE_PTR signCertificate, CK_ULONG signCertificateLength, CK_BYTE_PTR* envelope,
                           CK_ULONG_PTR envelopeLength, CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE_PTR certificates,
                           CK_ULONG certificatesLength, CK_BYTE flags)
{
    return Extension([&] {
        const ByteView content = Input(data, dataLength);
        const ByteView certificate = Input(signCertificate, signCertificateLength);
        const AllocatedOutput output(envelope, envelopeLength);
        Require(privateKey, CKR_ARGUMENTS_BAD);
        RequireGostEngine();

        const Signer signer = {FromDer(d2i_X509, certificate, CKR_ATTRIBUTE_VALUE_INVALID), privateKey};
        // Only the detached flag gets through. The data is therefore taken as content, never as a
        // digest, and neither a caller's hardware hash flag nor the process-wide switch has an
        // effect.
        output.Store(Sign(TokenSession(session), signer, OptionalArray(certificates, certificatesLength), content,
                          flags & VK_PKCS7_DETACHED));
    });
}

CK_RV vkPKCS11xPKCS7Verify(CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR data, CK_ULONG dataLength)
{
    return Extension([&] {
        RequireGostEngine();
        const Message message = FromDer(d2i_PKCS7, Input(envelope, envelopeLength), CKR_ATTRIBUTE_VALUE_INVALID);
        if (!VerifiesInSoftware(message.Get(), data, dataLength)) {
            // The guard in Extension has set the host's errors aside, so the logged text holds
            // only those raised during this call.
            Log("%s: PKCS7_verify failed (%s)\n", TakeOpenSSLErrors());
            throw Error(CKR_SIGNATURE_INVALID);
        }
    });
}

CK_RV vkPKCS11xPKCS7VerifyHW(CK_SESSION_HANDLE session, CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR data,
                             CK_ULONG dataLength, CK_ULONG flags)
{
    return Extension([&] {
        const ByteView encoded = Input(envelope, envelopeLength);
        RequireGostEngine();
        // Another type of message still decodes here; VerifyOnToken then refuses it with
        // CKR_ARGUMENTS_BAD.
        const Message message = FromDer(d2i_PKCS7, encoded, CKR_ATTRIBUTE_VALUE_INVALID);
        VerifyOnToken(TokenSession(session), message.Get(), data, dataLength, flags);
    });
}

CK_RV vkPKCS11xPKCS7TrustedVerifyHW(CK_SESSION_HANDLE session, CK_BYTE_PTR envelope, CK_ULONG envelopeLength,
                                    CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR trustedSigner,
                                    CK_ULONG trustedSignerLen, CK_ULONG flags)
{
    return Extension([&] {
        const ByteView trusted = Input(trustedSigner, trustedSignerLen);
        const Message message = DecodeSignedData(Input(envelope, envelopeLength));
        const X509* signer = OnlySignerCertificate(message.Get());
        Require(signer, CKR_ARGUMENTS_BAD);
        RequireGostEngine();

        const TokenSession token(session);
        // The signer's certificate is checked against the caller's trusted one before the
        // message's own signature, so a signer that fails this check never gets as far as
        // VerifyOnToken.
        CheckCertificateSignature(token, signer, FromDer(d2i_X509, trusted, CKR_ATTRIBUTE_VALUE_INVALID).Get());
        VerifyOnToken(token, message.Get(), data, dataLength, flags);
    });
}

CK_RV vkPKCS11xPKCS7Parse(CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR* signerCert,
                          CK_ULONG_PTR signerCertLen, CK_BYTE_PTR* attachedData, CK_ULONG_PTR dataLength)
{
    return Extension([&] {
        const AllocatedOutput certificate(signerCert, signerCertLen);
        const AllocatedOutput content(attachedData, dataLength);
        // Nothing is verified here: the certificate and the content are handed out just as the
        // message carries them, and neither the engine nor a token is needed.
        StoreSignerAndContent(DecodeSignedData(Input(envelope, envelopeLength)).Get(), certificate, content);
    });
}

CK_RV vkPKCS11xPKCS7ParseEx(CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR* signerCert,
                            CK_ULONG_PTR signerCertLen, CK_BYTE_PTR* attachedData, CK_ULONG_PTR dataLength,
                            CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength)
{
    return Extension([&] {
        const AllocatedOutput certificate(signerCert, signerCertLen);
        const AllocatedOutput content(attachedData, dataLength);
        Require(signature && signatureLength, CKR_ARGUMENTS_BAD);
        const Message message = DecodeSignedData(Input(envelope, envelopeLength));
        const PKCS7_SIGNER_INFO* info = OnlySignerInfo(message.Get());
        // Stricter than vkPKCS11xPKCS7Parse: with no signer or with two there is no single
        // signature to return, so the call fails before anything is stored.
        Require(info, CKR_FUNCTION_FAILED);

        // Callers get these two even when the signature does not fit.
        StoreSignerAndContent(message.Get(), certificate, content);
        const ByteView value = BytesOf(info->enc_digest);
        // The length is read as the capacity of the caller's buffer, so 64 bytes do not fit into
        // 32. The certificate and content may already have been handed out by then, and the caller
        // has to free them despite the error.
        Require(value.size() <= *signatureLength, CKR_BUFFER_TOO_SMALL);
        CopyTo({signature, value.size()}, value);
    });
}
