/*
 * Wraps the extension exports for the tests: each wrapper passes the session's handle where one is
 * needed, turns byte views into pointers and lengths, and either copies the allocated output or
 * returns the result code. Use must run before the helpers that reach through `session`, which is
 * empty until then. The function list and the hashing switch are state of the module rather than
 * of the fixture, so the destructor puts both back for the next test.
 */
#include "Extensions/ExtensionTest.h"

#include "Extensions/Extensions.h"

namespace vk::test {
namespace {

// A null pointer tells the verifying exports that no separate data is given; an empty view need
// not be null by itself.
CK_BYTE* PtrOrNull(ByteView bytes)
{
    return bytes.empty() ? nullptr : Ptr(bytes);
}

} // namespace

ExtensionTest::ExtensionTest()
{
    SetExtensionsFunctionList(nullptr);
}

ExtensionTest::~ExtensionTest()
{
    // The extensions may still point to m_Intercepted, which is destroyed right after this body.
    SetExtensionsFunctionList(nullptr);
    useHardwareHash(CK_FALSE);
}

void ExtensionTest::Use(std::string_view kind)
{
    // The card goes in before the module starts, and the login needs both. With no slot, at(0)
    // throws instead of reading past the end.
    Insert(kind);
    Initialize(CKF_VK_DEVELOPER_MODE);
    session = Session::AsUser(GetSlots().at(0));
}

KeyHandles ExtensionTest::MakeGostKeys(std::string_view id, ByteView curve) const
{
    // Both halves share the CKA_ID, by which a private key can be matched with its public key and
    // certificate.
    const Template both = {{CKA_TOKEN, true}, {CKA_ID, id}};
    return session->GenerateKeyPair(
        CKM_GOSTR3410_KEY_PAIR_GEN,
        both.With({{CKA_GOSTR3410_PARAMS, curve}, {CKA_GOSTR3411_PARAMS, "06 07 2A 85 03 02 02 1E 01"_hex}}),
        both.With({{CKA_PRIVATE, true}, {CKA_SIGN, true}}));
}

KeyHandles ExtensionTest::MakeRsaKeys(std::string_view id, CK_ULONG bits) const
{
    const Template both = {{CKA_TOKEN, true}, {CKA_ID, id}};
    return session->GenerateKeyPair(
        CKM_RSA_PKCS_KEY_PAIR_GEN,
        both.With({{CKA_MODULUS_BITS, bits}, {CKA_PUBLIC_EXPONENT, "01 00 01"_hex}, {CKA_VERIFY, true}}),
        both.With({{CKA_SIGN, true}}));
}

TokenIdentity ExtensionTest::MakeIdentity(std::string_view id, ByteView curve) const
{
    const KeyHandles keys = MakeGostKeys(id, curve);
    // The request holds the public key and the private key of the same pair signs it, which makes
    // the certificate self-signed.
    const Bytes certificate = Issue(Request(keys.publicKey), keys.privateKey);
    return {keys, certificate, AddCertificate(certificate, id)};
}

CK_OBJECT_HANDLE ExtensionTest::AddCertificate(ByteView certificate, std::string_view id) const
{
    // A session object, so it vanishes with the session and leaves the token as it was. The
    // subject is a bare empty SEQUENCE whatever the certificate says, and tests also store values
    // that do not parse.
    return session->Create({{CKA_CLASS, CKO_CERTIFICATE},
                            {CKA_CERTIFICATE_TYPE, CKC_X_509},
                            {CKA_TOKEN, false},
                            {CKA_SUBJECT, "30 00"_hex},
                            {CKA_ID, id},
                            {CKA_VALUE, certificate}});
}

Bytes ExtensionTest::Request(CK_OBJECT_HANDLE publicKey, const RequestOrder& order) const
{
    Allocated request;
    const Strings& subject = order.subject;
    // createCSR has no mechanism argument, so the default order goes there and any other to
    // createCSREx. Both exports are thus exercised through one helper.
    if (order.mechanism == CKM_GOSTR3410) {
        Check(createCSR(Handle(), publicKey, subject.Data(), subject.Count(), &request.data, &request.length, 0,
                        order.attributes.Data(), order.attributes.Count(), order.extensions.Data(),
                        order.extensions.Count()));
    } else {
        Check(createCSREx(Handle(), publicKey, subject.Data(), subject.Count(), &request.data, &request.length, 0,
                          order.attributes.Data(), order.attributes.Count(), order.extensions.Data(),
                          order.extensions.Count(), Mechanism(order.mechanism).Get()));
    }
    return request.Get();
}

Bytes ExtensionTest::Issue(ByteView request, CK_OBJECT_HANDLE privateKey, const CertificateOrder& order) const
{
    Allocated certificate;
    // The same split as in Request. The requestKey reaches genCertEx alone; with the default
    // mechanism it has no effect.
    if (order.mechanism == CKM_GOSTR3410) {
        Check(genCert(Handle(), Ptr(request), Len(request), privateKey, Ptr(order.serial), order.issuer.Data(),
                      order.issuer.Count(), order.days, &certificate.data, &certificate.length));
    } else {
        Check(genCertEx(Handle(), Ptr(request), Len(request), privateKey, order.requestKey, Ptr(order.serial),
                        order.issuer.Data(), order.issuer.Count(), order.days, &certificate.data, &certificate.length,
                        Mechanism(order.mechanism).Get()));
    }
    return certificate.Get();
}

Bytes ExtensionTest::Sign(CK_OBJECT_HANDLE certificate, ByteView data, CK_ULONG flags, Handles extra) const
{
    Allocated message;
    Check(pkcs7Sign(Handle(), Ptr(data), Len(data), certificate, &message.data, &message.length, 0, extra.data(),
                    static_cast<CK_ULONG>(extra.size()), flags));
    // Get copies the bytes before `message` releases the module's buffer at the end of the scope.
    return message.Get();
}

// Static, as this export takes no session.
CK_RV ExtensionTest::Verify(ByteView message, ByteView data)
{
    return pkcs7Verify(Ptr(message), Len(message), PtrOrNull(data), Len(data));
}

CK_RV ExtensionTest::VerifyOnToken(ByteView message, ByteView data, CK_ULONG flags) const
{
    return pkcs7VerifyHW(Handle(), Ptr(message), Len(message), PtrOrNull(data), Len(data), flags);
}

CK_RV ExtensionTest::CheckSignature(ByteView certificate, ByteView signer) const
{
    return checkCertSignature(Handle(), Ptr(certificate), Len(certificate), Ptr(signer), Len(signer));
}

// Runs the function under a log capture and keeps the lines that begin with C_, each cut at the
// first bracket or tab. A line such as "C_Verify(1)" adds "C_Verify", with a blank before it
// unless it is the first.
std::string ExtensionTest::TokenCalls(const std::function<void()>& function)
{
    const LogCapture log(LogLevel::Calls);
    function();
    std::string calls;
    for (const std::string& line : log.Lines()) {
        if (line.starts_with("C_"))
            calls += (calls.empty() ? "" : " ") + line.substr(0, line.find_first_of("(\t"));
    }
    return calls;
}

// The list starts as a copy of the real functions, so entries that a test leaves alone still work.
// It is handed over by address, so later changes through the returned reference take effect at
// once.
CK_FUNCTION_LIST& ExtensionTest::Intercept()
{
    SetExtensionsFunctionList(&m_Intercepted);
    return m_Intercepted;
}

} // namespace vk::test
