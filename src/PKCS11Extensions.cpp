// The short names of the extension exports, which differ from the vkPKCS11x names only in being traced.
#include "PKCS11.h"

using namespace vk;
using namespace vk::trace;

CK_RV pkcs7Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_OBJECT_HANDLE signCertificate,
                CK_BYTE_PTR* envelope, CK_ULONG_PTR envelopeLength, CK_OBJECT_HANDLE privateKey,
                CK_OBJECT_HANDLE_PTR certificates, CK_ULONG certificatesLength, CK_ULONG flags)
{
    return Traced(__func__, BySession(session),
                  [&] {
                      return API::pkcs7Sign(session, data, dataLength, signCertificate, envelope, envelopeLength,
                                            privateKey, certificates, certificatesLength, flags);
                  },
                  {FormatULong("session", session), "data", "dataLength", "signCertificate", "envelope",
                   "envelopeLength", "privateKey"},
                  {"certificates", "certificatesLength", "flags"});
}

CK_RV pkcs7SignEx(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signCertificate,
                  CK_ULONG signCertificateLength, CK_BYTE_PTR* envelope, CK_ULONG_PTR envelopeLength,
                  CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE_PTR certificates, CK_ULONG certificatesLength,
                  CK_BYTE flags)
{
    return Traced(__func__, BySession(session),
                  [&] {
                      return API::pkcs7SignEx(session, data, dataLength, signCertificate, signCertificateLength,
                                              envelope, envelopeLength, privateKey, certificates, certificatesLength,
                                              flags);
                  },
                  {FormatULong("session", session), "data", "dataLength", "signCertificate", "signCertificateLength",
                   "privateKey", "certificates", "certificatesLength", "flags"},
                  {"envelope", "envelopeLength"});
}

CK_RV pkcs7Verify(CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR data, CK_ULONG dataLength)
{
    return Traced(__func__, {}, [&] { return API::pkcs7Verify(envelope, envelopeLength, data, dataLength); },
                  {"envelope", "envelopeLength", "data", "dataLength"});
}

CK_RV pkcs7VerifyHW(CK_SESSION_HANDLE session, CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR data,
                    CK_ULONG dataLength, CK_ULONG flags)
{
    return Traced(__func__, BySession(session),
                  [&] { return API::pkcs7VerifyHW(session, envelope, envelopeLength, data, dataLength, flags); },
                  {FormatULong("session", session), "envelope", "envolopeLength", "data", "dataLength", "flags"});
}

CK_RV pkcs7TrustedVerifyHW(CK_SESSION_HANDLE session, CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR data,
                           CK_ULONG dataLength, CK_BYTE_PTR trustedSigner, CK_ULONG trustedSignerLen, CK_ULONG flags)
{
    return Traced(__func__, {},
                  [&] {
                      return API::pkcs7TrustedVerifyHW(session, envelope, envelopeLength, data, dataLength,
                                                       trustedSigner, trustedSignerLen, flags);
                  },
                  {FormatULong("session", session), "envelope", "envelopeLength", "data", "dataLength", "trustedSigner",
                   "trustedSignerLen", "flags"});
}

CK_RV pkcs7Parse(CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR* signerCert, CK_ULONG_PTR signerCertLen,
                 CK_BYTE_PTR* attachedData, CK_ULONG_PTR dataLength)
{
    return Traced(
        __func__, {},
        [&] { return API::pkcs7Parse(envelope, envelopeLength, signerCert, signerCertLen, attachedData, dataLength); },
        {"envelope", "envelopeLength", "signerCert", "signerCertLen"}, {"attachedData", "dataLength"});
}

CK_RV pkcs7ParseEx(CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR* signerCert, CK_ULONG_PTR signerCertLen,
                   CK_BYTE_PTR* attachedData, CK_ULONG_PTR dataLength, CK_BYTE_PTR signature,
                   CK_ULONG_PTR signatureLength)
{
    return Traced(__func__, {},
                  [&] {
                      return API::pkcs7ParseEx(envelope, envelopeLength, signerCert, signerCertLen, attachedData,
                                               dataLength, signature, signatureLength);
                  },
                  {"envelope", "envelopeLength", "signerCert", "signerCertLen", "signature", "signatureLength"},
                  {"attachedData", "dataLength"});
}

CK_RV getCertificateInfo(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate, CK_CHAR_PTR* certificateInfo,
                         CK_ULONG_PTR certificateInfoLength)
{
    return Traced(__func__, BySession(session),
                  [&] { return API::getCertificateInfo(session, certificate, certificateInfo, certificateInfoLength); },
                  {FormatULong("session", session), "certificate"}, {"certificateInfo", "certificateInfoLength"});
}

CK_RV getCertificateInfoEx(CK_BYTE_PTR certificate, CK_ULONG certificateLength, CK_CHAR_PTR* certificateInfo,
                           CK_ULONG_PTR certificateInfoLength)
{
    return Traced(__func__, {},
                  [&] {
                      return API::getCertificateInfoEx(certificate, certificateLength, certificateInfo,
                                                       certificateInfoLength);
                  },
                  {"certificate", "certificateLength"}, {"certificateInfo", "certificateInfoLength"});
}

CK_RV getCertificateAttribute(CK_BYTE_PTR x509data, CK_ULONG dataLength, CK_BYTE dataId, CK_BYTE_PTR* outputdata,
                              CK_ULONG_PTR outputdatalength)
{
    return Traced(
        __func__, {},
        [&] { return API::getCertificateAttribute(x509data, dataLength, dataId, outputdata, outputdatalength); },
        {FormatPointer("x509data", x509data), FormatULong("dataLength", dataLength), FormatByte("dataId", dataId)},
        {FormatPointer("outputdata", outputdata), FormatULongPtr("outputdatalength", outputdatalength)});
}

CK_RV certVerify(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificateToVerify,
                 CK_OBJECT_HANDLE_PTR trustedCertificates, CK_ULONG trustedCertificatesLength,
                 CK_OBJECT_HANDLE_PTR certificateChain, CK_ULONG certificateChainLength, CK_BYTE_PTR* crls,
                 CK_ULONG_PTR crlsLengths, CK_ULONG crlsLength)
{
    return Traced(
        __func__, BySession(session),
        [&] {
            return API::certVerify(session, certificateToVerify, trustedCertificates, trustedCertificatesLength,
                                   certificateChain, certificateChainLength, crls, crlsLengths, crlsLength);
        },
        {FormatULong("session", session), "certificateToVerify", "trustedCertificates", "trustedCertificatesLength",
         "certificateChain", "certificateChainLength", "crls", "crlsLengths", "crlsLength"});
}

CK_RV checkCertSignature(CK_SESSION_HANDLE session, CK_BYTE_PTR certToCheck, CK_ULONG certToCheckLength,
                         CK_BYTE_PTR trustedSignerCert, CK_ULONG trustedSignerCertLength)
{
    return Traced(__func__, {},
                  [&] {
                      return API::checkCertSignature(session, certToCheck, certToCheckLength, trustedSignerCert,
                                                     trustedSignerCertLength);
                  },
                  {FormatULong("session", session), "certToCheck", "certToCheckLength", "trustedSignerCert",
                   "trustedSignerCertLength"});
}

CK_RV createCSR(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* dn, CK_ULONG dnLength,
                CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength, CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes,
                CK_ULONG attributesLength, CK_CHAR_PTR* extensions, CK_ULONG extensionsLength)
{
    return Traced(__func__, BySession(session),
                  [&] {
                      return API::createCSR(session, publicKey, dn, dnLength, csr, csrLength, privateKey, attributes,
                                            attributesLength, extensions, extensionsLength);
                  },
                  {FormatULong("session", session), "publicKey", "dn", "dnLength", "privateKey", "attributes",
                   "attributesLength"},
                  {"extensions", "extensionsLength"});
}

CK_RV createCSREx(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* dn, CK_ULONG dnLength,
                  CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength, CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes,
                  CK_ULONG attributesLength, CK_CHAR_PTR* extensions, CK_ULONG extensionsLength,
                  CK_MECHANISM_PTR mechanism)
{
    return Traced(__func__, BySession(session),
                  [&] {
                      return API::createCSREx(session, publicKey, dn, dnLength, csr, csrLength, privateKey, attributes,
                                              attributesLength, extensions, extensionsLength, mechanism);
                  },
                  {FormatULong("session", session), "publicKey", "dn", "dnLength", "privateKey", "attributes",
                   "attributesLength", FormatMechanism(mechanism)},
                  {"extensions", "extensionsLength"});
}

CK_RV createCSREx2(CK_FUNCTION_LIST_PTR functionList, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                   CK_CHAR_PTR* dn, CK_ULONG dnLength, CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength,
                   CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes, CK_ULONG attributesLength,
                   CK_CHAR_PTR* extensions, CK_ULONG extensionsLength, CK_MECHANISM_PTR mechanism)
{
    return Traced(__func__, BySession(session),
                  [&] {
                      return API::createCSREx2(functionList, session, publicKey, dn, dnLength, csr, csrLength,
                                               privateKey, attributes, attributesLength, extensions, extensionsLength,
                                               mechanism);
                  },
                  {FormatULong("session", session), "publicKey", "dn", "dnLength", "privateKey", "attributes",
                   "attributesLength", FormatMechanism(mechanism)},
                  {"extensions", "extensionsLength"});
}

CK_RV verifyReq(CK_BYTE_PTR csr, CK_ULONG csrLength)
{
    return Traced(__func__, {}, [&] { return API::verifyReq(csr, csrLength); }, {"csr", "csrLength"});
}

CK_RV verifyReqEx(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_BYTE_PTR csr, CK_ULONG csrLength,
                  CK_MECHANISM_PTR mechanism)
{
    return Traced(__func__, {}, [&] { return API::verifyReqEx(session, publicKey, csr, csrLength, mechanism); },
                  {FormatULong("session", session), "publicKey", "csr", "csrLength", FormatMechanism(mechanism)});
}

CK_RV genCert(CK_SESSION_HANDLE session, CK_BYTE_PTR csr, CK_ULONG csrLength, CK_OBJECT_HANDLE privateKey,
              CK_CHAR_PTR serial, CK_CHAR_PTR* issuerDN, CK_ULONG issuerDNLength, CK_ULONG days,
              CK_BYTE_PTR* certificate, CK_ULONG_PTR certificateLength)
{
    return Traced(__func__, BySession(session),
                  [&] {
                      return API::genCert(session, csr, csrLength, privateKey, serial, issuerDN, issuerDNLength, days,
                                          certificate, certificateLength);
                  },
                  {FormatULong("session", session), "csr", "csrLength", "privateKey", "serial", "issuerDN",
                   "issuerDNLength", "days"},
                  {"certificate", "certificateLength"});
}

CK_RV genCertEx(CK_SESSION_HANDLE session, CK_BYTE_PTR csr, CK_ULONG csrLength, CK_OBJECT_HANDLE privateKey,
                CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR serial, CK_CHAR_PTR* issuerDN, CK_ULONG issuerDNLength,
                CK_ULONG days, CK_BYTE_PTR* certificate, CK_ULONG_PTR certificateLength, CK_MECHANISM_PTR mechanism)
{
    return Traced(__func__, BySession(session),
                  [&] {
                      return API::genCertEx(session, csr, csrLength, privateKey, publicKey, serial, issuerDN,
                                            issuerDNLength, days, certificate, certificateLength, mechanism);
                  },
                  {FormatULong("session", session), "csr", "csrLength", "privateKey", "publicKey", "serial", "issuerDN",
                   "issuerDNLength", "days", FormatMechanism(mechanism)},
                  {"certificate", "certificateLength"});
}

CK_RV useHardwareHash(CK_BBOOL hardware)
{
    return Traced(__func__, {}, [&] { return API::useHardwareHash(hardware); }, {FormatBool("hardware", hardware)});
}

CK_RV freeBuffer(CK_BYTE_PTR buffer)
{
    return Traced(__func__, {}, [&] { return API::freeBuffer(buffer); }, {"buffer"});
}
