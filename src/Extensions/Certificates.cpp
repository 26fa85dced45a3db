// Certificates as text, and the checks of their chains and signatures.
#include "Extensions/Der.h"
#include "Extensions/GostKeys.h"
#include "Extensions/Signatures.h"

#include <charconv>

using namespace vk;

namespace {

using Certificate = OpenSSLWrapper<X509>;

constexpr unsigned long kSummaryNames = ASN1_STRFLGS_RFC2253 | XN_FLAG_SEP_MULTILINE;
constexpr unsigned long kSummaryOmissions = X509_FLAG_NO_HEADER | X509_FLAG_NO_VERSION | X509_FLAG_NO_SERIAL |
                                            X509_FLAG_NO_ISSUER | X509_FLAG_NO_EXTENSIONS | X509_FLAG_NO_SIGDUMP;

// The byte that the text begins with as two hexadecimal digits; zero if it does not.
uint8_t LeadingHexByte(std::string_view text)
{
    uint8_t byte = 0;
    if (text.size() < 2 || std::from_chars(text.data(), text.data() + 2, byte, 16).ptr != text.data() + 2)
        return 0;
    return byte;
}

// A zero byte stays escaped: it would cut the text short, and let a name pass for another.
std::string Unescaped(std::string_view text)
{
    std::string plain;
    while (!text.empty()) {
        char character = text.front();
        text.remove_prefix(1);
        if (character == '\\' && text.starts_with('\\')) {
            text.remove_prefix(1);
        } else if (const uint8_t byte = character == '\\' ? LeadingHexByte(text) : 0) {
            character = static_cast<char>(byte);
            text.remove_prefix(2);
        }
        plain += character;
    }
    return plain;
}

std::string OneLineName(const X509_NAME* name)
{
    const OpenSSLWrapper text(BIO_new(BIO_s_mem()));
    Require(X509_NAME_print_ex(text.Get(), name, 0, XN_FLAG_ONELINE) >= 0, CKR_GENERAL_ERROR);
    return Unescaped(AsText(BytesOf(text.Get())));
}

// From then on every certificate of a chain must be covered by one of the lists.
void AddRevocationLists(X509_STORE* store, std::span<const CK_BYTE_PTR> lists, const CK_ULONG* lengths)
{
    Require(lengths || lists.empty(), CKR_ARGUMENTS_BAD);
    for (size_t i = 0; i < lists.size(); ++i) {
        const OpenSSLWrapper list = FromDer(d2i_X509_CRL, Input(lists[i], lengths[i]), CKR_FUNCTION_FAILED);
        Require(X509_STORE_add_crl(store, list.Get()), CKR_FUNCTION_FAILED);
    }
    Require(X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL), CKR_FUNCTION_FAILED);
}

OpenSSLWrapper<STACK_OF(X509)> ReadCertificates(const TokenSession& token, std::span<const CK_OBJECT_HANDLE> objects)
{
    OpenSSLWrapper stack(sk_X509_new_null(), [](STACK_OF(X509) * owned) { sk_X509_pop_free(owned, X509_free); });
    for (const CK_OBJECT_HANDLE object : objects)
        Require(X509_add_cert(stack.Get(), token.ReadCertificate(object).Get(), X509_ADD_FLAG_UP_REF), CKR_HOST_MEMORY);
    return stack;
}

void VerifyChain(X509_STORE* store, X509* certificate, STACK_OF(X509) * intermediates)
{
    const OpenSSLWrapper context(X509_STORE_CTX_new());
    Require(X509_STORE_CTX_init(context.Get(), store, certificate, intermediates), CKR_FUNCTION_FAILED);
    if (X509_verify_cert(context.Get()) != 1) {
        Log("%s: X509_verify_cert failed (%s)\n",
            X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.Get())));
        throw Error(CKR_GENERAL_ERROR);
    }
}

} // namespace

CK_RV vkPKCS11xGetCertificateInfo(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate, CK_CHAR_PTR* certificateInfo,
                                  CK_ULONG_PTR certificateInfoLength)
{
    return Extension([&] {
        const AllocatedOutput output(certificateInfo, certificateInfoLength);
        RequireGostEngine();

        X509* decoded = TryFromDer(d2i_X509, TokenSession(session).GetAttribute(certificate, CKA_VALUE));
        if (!decoded) {
            Log("%s: d2i_X509_bio failed with %s\n", OpenSSLErrorText());
            throw Error(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        const Certificate owned(decoded);
        const OpenSSLWrapper text(BIO_new(BIO_s_mem()));
        if (X509_print_ex(text.Get(), owned.Get(), XN_FLAG_RFC2253, X509_FLAG_COMPAT) != 1) {
            Log("%s: X509_print_ex failed with %s\n", OpenSSLErrorText());
            throw Error(CKR_FUNCTION_FAILED);
        }
        output.StoreText(AsText(BytesOf(text.Get())));
    });
}

CK_RV vkPKCS11xGetCertificateInfoEx(CK_BYTE_PTR certificate, CK_ULONG certificateLength, CK_CHAR_PTR* certificateInfo,
                                    CK_ULONG_PTR certificateInfoLength)
{
    return Extension([&] {
        const ByteView encoded = Input(certificate, certificateLength);
        const AllocatedOutput output(certificateInfo, certificateInfoLength);
        RequireGostEngine();

        const Certificate decoded = FromDer(d2i_X509, encoded, CKR_ATTRIBUTE_VALUE_INVALID);
        const OpenSSLWrapper text(BIO_new(BIO_s_mem()));
        Require(X509_print_ex(text.Get(), decoded.Get(), kSummaryNames, kSummaryOmissions) == 1, CKR_FUNCTION_FAILED);
        output.StoreText(AsText(BytesOf(text.Get())));
    });
}

CK_RV vkPKCS11xGetCertificateAttribute(CK_BYTE_PTR x509data, CK_ULONG dataLength, CK_BYTE dataId,
                                       CK_BYTE_PTR* outputdata, CK_ULONG_PTR outputdatalength)
{
    return Extension([&] {
        Require(dataId == VK_X509_SUBJECT || dataId == VK_X509_ISSUER || dataId == VK_X509_SERIAL, CKR_FUNCTION_FAILED);
        const AllocatedOutput output(outputdata, outputdatalength);
        const Certificate certificate = FromDer(d2i_X509, Input(x509data, dataLength), CKR_GENERAL_ERROR);

        if (dataId == VK_X509_SUBJECT)
            output.StoreText(OneLineName(X509_get_subject_name(certificate.Get())));
        else if (dataId == VK_X509_ISSUER)
            output.StoreText(OneLineName(X509_get_issuer_name(certificate.Get())));
        else
            output.Store(BytesOf(X509_get0_serialNumber(certificate.Get())));
    });
}

CK_RV vkPKCS11xCertVerify(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificateToVerify,
                          CK_OBJECT_HANDLE_PTR trustedCertificates, CK_ULONG trustedCertificatesLength,
                          CK_OBJECT_HANDLE_PTR certificateChain, CK_ULONG certificateChainLength, CK_BYTE_PTR* crls,
                          CK_ULONG_PTR crlsLengths, CK_ULONG crlsLength)
{
    return Extension([&] {
        Require(certificateToVerify && trustedCertificates, CKR_ARGUMENTS_BAD);
        RequireGostEngine();

        const TokenSession token(session);
        const Certificate certificate = token.ReadCertificate(certificateToVerify);
        const OpenSSLWrapper store(X509_STORE_new());
        for (const CK_OBJECT_HANDLE trusted : std::span(trustedCertificates, trustedCertificatesLength))
            Require(X509_STORE_add_cert(store.Get(), token.ReadCertificate(trusted).Get()), CKR_FUNCTION_FAILED);
        if (crls)
            AddRevocationLists(store.Get(), {crls, crlsLength}, crlsLengths);

        const OpenSSLWrapper chain = ReadCertificates(token, OptionalArray(certificateChain, certificateChainLength));
        VerifyChain(store.Get(), certificate.Get(), chain.Get());
    });
}

CK_RV vkPKCS11xCheckCertSignature(CK_SESSION_HANDLE session, CK_BYTE_PTR certToCheck, CK_ULONG certToCheckLength,
                                  CK_BYTE_PTR trustedSignerCert, CK_ULONG trustedSignerCertLength)
{
    return Extension([&] {
        const ByteView checked = Input(certToCheck, certToCheckLength);
        const ByteView trusted = Input(trustedSignerCert, trustedSignerCertLength);
        RequireGostEngine();

        const Certificate signer = FromDer(d2i_X509, trusted, CKR_ATTRIBUTE_VALUE_INVALID);
        const Certificate certificate = FromDer(d2i_X509, checked, CKR_ATTRIBUTE_VALUE_INVALID);
        CheckCertificateSignature(TokenSession(session), certificate.Get(), signer.Get());
    });
}
