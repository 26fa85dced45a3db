// CKM_CMS_SIG: a signature put together from the slot's own digest and signing operations.
#include "Slot.h"

#include "CMS/CMSSignature.h"
#include "Tools/CodePage.h"

namespace vk {

namespace {

// A null content type gives empty bytes and no error. Only text that cannot be converted is
// refused.
Bytes ContentTypeOf(const CK_CMS_SIG_PARAMS& parameter)
{
    Bytes converted;
    const auto* text = reinterpret_cast<const char*>(parameter.pContentType);
    if (text && !utf8toCP1251(AsBytes(text), converted)) {
        Log("%s: utf8toCP1251 content type conversion error\n");
        Raise(CKR_MECHANISM_PARAM_INVALID);
    }
    return converted;
}

} // namespace

// Checks the parameter, looks up the algorithms and the certificate, and only then creates the
// operations, so a bad parameter fails before any of them exists.
std::unique_ptr<ISignatureOperation> Slot::CreateCmsSignature(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism,
                                                              CK_OBJECT_HANDLE hKey)
{
    const auto parameter = GetParameter<CK_CMS_SIG_PARAMS>(mechanism);
    Require(parameter.pSigningMechanism && parameter.certificateHandle, CKR_MECHANISM_PARAM_INVALID);
    // Copies the struct only; its pParameter still points to the caller's memory.
    const CK_MECHANISM signing = *parameter.pSigningMechanism;

    const CmsSignatureAlgorithm algorithm = CMSSignature::GetSignatureAlgorithmOid(signing.mechanism);
    // A raw signing mechanism does not settle the digest, so the caller must name one. For the
    // others the digest follows from the signing mechanism, and a pDigestMechanism that was given
    // is ignored.
    Require(parameter.pDigestMechanism || !algorithm.IsRaw(), CKR_MECHANISM_PARAM_INVALID);
    const CK_MECHANISM digest = algorithm.IsRaw()
                                    ? *parameter.pDigestMechanism
                                    : CK_MECHANISM{CMSSignature::GetDigestMechanism(signing.mechanism), nullptr, 0};
    const ByteView digestAlgorithm = CMSSignature::GetDigestAlgorithmOid(digest.mechanism);

    // The handle may name any object, so one without a value is refused here rather than giving a
    // signature with no certificate.
    const Bytes certificate = GetObject(parameter.certificateHandle)->GetAttribute(CKA_VALUE, false);
    Require(!certificate.empty(), CKR_MECHANISM_PARAM_INVALID);
    const Bytes contentType = ContentTypeOf(parameter);

    CMSSignature::Parts parts = {
        .digestAlgorithm = digestAlgorithm,
        .signatureAlgorithm = algorithm,
        .contentType = AsText(contentType),
        .certificate = certificate,
        .requestedAttributes = ParameterBytes(parameter.pRequestedAttributes, parameter.ulRequestedAttributesLen),
        .requiredAttributes = ParameterBytes(parameter.pRequiredAttributes, parameter.ulRequiredAttributesLen),
    };
    OperationFactory& factory = GetOperationFactory();
    parts.dataDigest = factory.CreateDigestOperation(digest);
    // GetOperationKey refuses a key that the caller may not use for CKA_SIGN.
    parts.signature = factory.CreateSignOperation(signing, GetOperationKey(hSession, hKey, CKA_SIGN));
    // With a raw mechanism the attributes need a digest of their own before signing. It is a
    // second operation, since the first one is taken up by the data.
    if (algorithm.IsRaw())
        parts.attributeDigest = factory.CreateDigestOperation(digest);
    return std::make_unique<CMSSignature>(std::move(parts));
}

} // namespace vk
