/*
 * Runs requests and certificates through the library under test and lets OpenSSL judge what comes
 * out. Each fixture picks its setup and makes one key pair, and the tests pass those handles to
 * createCSR, verifyReq and their variants directly or through the Request and Issue helpers. The
 * encoded results go on to the checks in Software.h, which decode them afresh. Refusals are tested
 * by return code, mostly with a sound input changed in one place, so a different code shows that
 * another check fired.
 */
#include "Extensions/ExtensionTest.h"

#include <openssl/x509v3.h>

#include <future>

namespace vk::test {
namespace {

using testing::AllOf;
using testing::HasSubstr;

class GostRequests : public ExtensionTest
{
public:
    GostRequests()
    {
        Use("fx1");
        keys = MakeGostKeys("holder");
    }

    KeyHandles keys;
};

class RsaRequests : public ExtensionTest
{
public:
    RsaRequests()
    {
        Use("quarn");
        keys = MakeRsaKeys("holder");
    }

    CK_RV VerifyRequest(const Bytes& request, CK_MECHANISM_TYPE mechanism) const
    {
        // Checks on the session with the fixture's public key, not with the key inside the
        // request, so a sound request from another key must fail.
        return verifyReqEx(Handle(), keys.publicKey, Ptr(request), Len(request), Mechanism(mechanism).Get());
    }

    CK_RV RequestThrough(CK_FUNCTION_LIST& list, CK_MECHANISM_TYPE mechanism, Allocated& request) const
    {
        const Strings subject = {"CN", "Holder"};
        // The zero stands where createCSR takes a private key, so the library has to search for
        // the one that belongs to the public key. ACallersListServesThatCallAlone relies on this
        // when it removes C_FindObjectsInit.
        return createCSREx2(&list, Handle(), keys.publicKey, subject.Data(), subject.Count(), &request.data,
                            &request.length, 0, nullptr, 0, nullptr, 0, Mechanism(mechanism).Get());
    }

    KeyHandles keys;
};

// RFC 5280's first method: SHA-1 of the subjectPublicKey's bits, beside what the request's extension holds.
std::pair<Bytes, Bytes> KeyIdentifiers(const Bytes& request)
{
    // Has to outlive the hashing below, because X509_PUBKEY_get0_param only lends a pointer into
    // this object.
    const OpenSSLWrapper decoded = Decoded(d2i_X509_REQ, request);
    const unsigned char* key = nullptr;
    int keyLength = 0;
    X509_PUBKEY_get0_param(nullptr, &key, &keyLength, nullptr, X509_REQ_get_X509_PUBKEY(decoded.Get()));
    Bytes hash(SHA_DIGEST_LENGTH);
    EVP_Digest(key, static_cast<size_t>(keyLength), hash.data(), nullptr, EVP_sha1(), nullptr);

    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(decoded.Get());
    // Returns a new object that is freed here, or null if the extension is absent. The identifier
    // is then empty and can't equal a 20-byte hash.
    auto* stated =
        static_cast<ASN1_OCTET_STRING*>(X509V3_get_d2i(extensions, NID_subject_key_identifier, nullptr, nullptr));
    Bytes identifier = stated ? ToBytes(ByteView(ASN1_STRING_get0_data(stated), ASN1_STRING_length(stated))) : Bytes();
    ASN1_OCTET_STRING_free(stated);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    return {hash, identifier};
}

CK_RV VerifyInSoftware(const Bytes& request)
{
    return verifyReq(Ptr(request), Len(request));
}

TEST_F(GostRequests, CarryTheirSubjectAttributesAndExtensions)
{
    // The field names come as a short name, a dotted OID and a long name. A prefix such as
    // UTF8STRING: sets the string type; without one it is chosen by field and content, so RU comes
    // out printable and Фирма as UTF-8. The subjectAltName value carries its own configuration
    // section, with both kinds of line ending mixed.
    const Bytes request =
        Request(keys.publicKey,
                {.subject = {"C", "RU", "2.5.4.3", "UTF8STRING:Иван", "organizationName", "Фирма", "INN",
                             "NUMERICSTRING:00 77"},
                 .attributes = {"challengePassword", "open sesame"},
                 .extensions = {"keyUsage", "critical,digitalSignature", "subjectKeyIdentifier", "hash",
                                "subjectAltName", "@names\r\n[names]\r\nDNS.1=one.example\nDNS.2=two.example"}});
    EXPECT_TRUE(RequestVerifies(request));
    EXPECT_THAT(RequestText(request),
                AllOf(HasSubstr("C = PRINTABLESTRING:RU, CN = UTF8STRING:Иван, O = UTF8STRING:Фирма, "
                                "INN = NUMERICSTRING:00 77\n"),
                      HasSubstr("open sesame"), HasSubstr("Key Usage: critical"), HasSubstr("Subject Key Identifier"),
                      HasSubstr("DNS:one.example, DNS:two.example")));
    // The key is in the request before its extensions are made, so the identifier is the hash of this key.
    const auto [hash, identifier] = KeyIdentifiers(request);
    EXPECT_EQ(identifier, hash);

    Allocated anonymous;
    // The list is filled but its count is passed as 0, so the count alone must decide and the
    // subject stays empty.
    const Strings unused = {"CN", "Holder"};
    ASSERT_RV(CKR_OK, createCSR(Handle(), keys.publicKey, unused.Data(), 0, &anonymous.data, &anonymous.length,
                                keys.privateKey, nullptr, 0, nullptr, 0));
    EXPECT_THAT(RequestText(anonymous.Get()), HasSubstr("Subject: \n"));
}

TEST_F(GostRequests, BadListsAreRefused)
{
    // Faults in the shape of a list, in a subject field or in an attribute's name give
    // CKR_ARGUMENTS_BAD, while extension values that can't be built give CKR_FUNCTION_FAILED. In
    // "\xC3(" the first byte opens a two-byte UTF-8 sequence that "(" can't continue, and it is
    // refused with or without a type prefix.
    const std::pair<CK_RV, RequestOrder> cases[] = {
        {CKR_ARGUMENTS_BAD, {.subject = {"C", "NUMERICSTRING:643"}}},
        {CKR_ARGUMENTS_BAD, {.subject = {"INN", "NUMERICSTRING:"}}},
        {CKR_ARGUMENTS_BAD, {.subject = {"INN", "NUMERICSTRING:12a"}}},
        {CKR_ARGUMENTS_BAD, {.subject = {"CN", "UTF8STRING:\xC3("}}},
        {CKR_ARGUMENTS_BAD, {.subject = {"CN", "\xC3("}}},
        {CKR_ARGUMENTS_BAD, {.subject = {"title", ""}}},
        {CKR_ARGUMENTS_BAD, {.subject = {"noSuchField", "value"}}},
        {CKR_ARGUMENTS_BAD, {.subject = {"CN", "Holder", "O"}}},
        {CKR_ARGUMENTS_BAD, {.subject = {"CN", nullptr}}},
        {CKR_ARGUMENTS_BAD, {.attributes = {"noSuchAttribute", "value"}}},
        {CKR_ARGUMENTS_BAD, {.attributes = {"challengePassword"}}},
        {CKR_ARGUMENTS_BAD, {.extensions = {"keyUsage"}}},
        {CKR_FUNCTION_FAILED, {.extensions = {"keyUsage", "noSuchUsage"}}},
        {CKR_FUNCTION_FAILED, {.extensions = {"subjectAltName", "@missing"}}},
        {CKR_FUNCTION_FAILED, {.extensions = {"subjectAltName", "@names\n[names"}}},
    };
    // The row is bound by reference, so its address minus the array's start gives the index of the
    // failing case.
    for (const auto& row : cases)
        EXPECT_FAILS(row.first, Request(keys.publicKey, row.second)) << "case " << &row - cases;
}

TEST_F(GostRequests, AKeyOnAnUnknownCurveIsRefused)
{
    // Lets the real call fill the attributes and then changes the last byte of the curve's OID.
    // Only the last attribute of the template is looked at, so the change takes effect only where
    // the parameters are asked for last.
    Intercept().C_GetAttributeValue = [](CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                                         CK_ULONG count) {
        const CK_RV result = C_GetAttributeValue(handle, object, attributes, count);
        if (const CK_ATTRIBUTE& last = attributes[count - 1]; last.type == CKA_GOSTR3410_PARAMS)
            static_cast<CK_BYTE*>(last.pValue)[last.ulValueLen - 1] = 4; // 1.2.643.2.2.35.4
        return result;
    };
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, Request(keys.publicKey));
    // The request itself is sound and made in software, so it is the issuer's key on the token
    // that causes the refusal.
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, Issue(Party("Applicant").Request(), keys.privateKey));
}

TEST_F(GostRequests, BecomeCertificatesAsOrdered)
{
    // A certificate that the holder issues to itself. It is the authority against which the
    // certificates below are checked.
    const Bytes own = Issue(Request(keys.publicKey, {.extensions = {"basicConstraints", "CA:TRUE"}}), keys.privateKey,
                            {.serial = "4096"});
    EXPECT_THAT(CertificateText(own),
                AllOf(HasSubstr("Version: 3"), HasSubstr("Serial Number: 4096"), HasSubstr("CA:TRUE"),
                      HasSubstr("Issuer: CN = UTF8STRING:Holder"), HasSubstr("Subject: CN = UTF8STRING:Holder")));

    // The issuer's key is GOST throughout, so the applicant's key may be on another parameter set
    // or of another algorithm.
    for (const char* key : {"B", "RSA"}) {
        const Party applicant("Applicant", {.key = key});
        // The serial is read as hexadecimal here, 0x1F being 31, and as decimal above. 36500 days
        // are 3153600000 seconds, more than a signed 32-bit number holds, so a narrow calculation
        // would show in the dates.
        const Bytes issued =
            Issue(applicant.Request(), keys.privateKey, {.serial = "0x1F", .issuer = {"CN", "Центр"}, .days = 36500});
        EXPECT_TRUE(IsSignedBy(issued, own));
        // The applicant's own certificate is self-signed, so it verifies under the issued one only
        // if that carries the same public key.
        EXPECT_TRUE(IsSignedBy(applicant.Certificate(), issued)) << "not the applicant's key";
        EXPECT_THAT(CertificateText(issued), AllOf(HasSubstr("Serial Number: 31"), HasSubstr("UTF8STRING:Applicant"),
                                                   HasSubstr("Issuer: CN = UTF8STRING:Центр")));

        const OpenSSLWrapper decoded = Decoded(d2i_X509, issued);
        int days = 0;
        int seconds = 0;
        // Splits the period into whole days and remaining seconds, so both must match for the
        // length to be exact.
        ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(decoded.Get()), X509_get0_notAfter(decoded.Get()));
        EXPECT_EQ(std::pair(days, seconds), std::pair(36500, 0));
    }
}

TEST_F(GostRequests, NoCertificateComesOfABadRequestOrOrder)
{
    const Bytes request = Party("Applicant").Request();
    // The last byte belongs to the request's signature, so the request still decodes but no longer
    // verifies.
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Issue(Altered(request), keys.privateKey));
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Issue(Text("none"), keys.privateKey));
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Issue(request, keys.privateKey, {.serial = "12x"}));
    // An unknown field name gives CKR_FUNCTION_FAILED here, though createCSR answers
    // CKR_ARGUMENTS_BAD to the same name. Only a list of odd length gives CKR_ARGUMENTS_BAD in
    // both.
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Issue(request, keys.privateKey, {.issuer = {"noSuchField", "value"}}));
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Issue(request, keys.privateKey, {.days = ~CK_ULONG{0}}));
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, Issue(request, keys.privateKey, {.issuer = {"CN"}}));
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Issue(request, keys.publicKey));
}

TEST_F(GostRequests, AnIssuerSaysWhyARequestIsRefused)
{
    // Opened before the calls, so that it holds the messages they log.
    const LogCapture log(LogLevel::Messages);
    const Bytes request = Party("Applicant").Request();
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Issue(Altered(request), keys.privateKey));
    EXPECT_THAT(log.Text(), HasSubstr("X509_REQ_verify failed ("));
    // The request is unaltered this time, so the RSA mechanism on a GOST key is what fails.
    EXPECT_FAILS(CKR_GENERAL_ERROR, Issue(request, keys.privateKey, {.mechanism = CKM_SHA256_RSA_PKCS}));
    EXPECT_THAT(log.Text(), HasSubstr("Non RSA key!!!"));
}

TEST(Requests, VerifyInSoftwareWithoutAToken)
{
    // Needs no fixture, as verifyReq takes neither a session nor a key and relies on the key in
    // the request.
    for (const char* key : {"XB", "RSA"}) {
        const Bytes request = Party("Applicant", {.key = key}).Request();
        EXPECT_RV(CKR_OK, VerifyInSoftware(request));
        EXPECT_RV(CKR_SIGNATURE_INVALID, VerifyInSoftware(Altered(request)));
        // Here the signed name changes and the signature stays, the reverse of the line above.
        // Both count as a bad signature, whereas bytes that aren't a request give
        // CKR_FUNCTION_FAILED.
        EXPECT_RV(CKR_SIGNATURE_INVALID, VerifyInSoftware(Altered(request, Text("Applicant"))));
    }
    EXPECT_RV(CKR_FUNCTION_FAILED, VerifyInSoftware(Text("none")));
}

TEST_F(RsaRequests, EveryMechanismMakesAndChecksValidSignatures)
{
    for (const RsaAlgorithm& algorithm : kRsaAlgorithms) {
        SCOPED_TRACE(algorithm.mechanism);
        const Bytes request = Request(keys.publicKey, {.mechanism = algorithm.mechanism});
        EXPECT_TRUE(RequestVerifies(request));
        EXPECT_THAT(RequestText(request), HasSubstr(algorithm.name));
        EXPECT_RV(CKR_OK, VerifyRequest(request, algorithm.mechanism));
        // CKM_RSA_PKCS names no digest and has to accept a request signed under each mechanism of
        // the table.
        EXPECT_RV(CKR_OK, VerifyRequest(request, CKM_RSA_PKCS));
        EXPECT_RV(CKR_SIGNATURE_INVALID, VerifyRequest(Altered(request, Text("Holder")), algorithm.mechanism));

        // The key that checks the request's signature goes in separately from the private key that
        // signs the certificate.
        const CertificateOrder order = {.mechanism = algorithm.mechanism, .requestKey = keys.publicKey};
        const Bytes certificate = Issue(request, keys.privateKey, order);
        EXPECT_TRUE(IsSignedBy(certificate, certificate));
        EXPECT_THAT(CertificateText(certificate), HasSubstr(algorithm.name));
        EXPECT_FAILS(CKR_FUNCTION_FAILED, Issue(Altered(request), keys.privateKey, order));
    }
}

TEST_F(RsaRequests, TheIssuersKeyMayBeLongerThanTheRequests)
{
    constexpr CK_MECHANISM_TYPE kMechanism = CKM_SHA256_RSA_PKCS;
    const KeyHandles issuer = MakeRsaKeys("issuer", 2048);
    // The second member of the order is the key of the request, not of the issuer. The two
    // coincide only for this self-issued authority; below it is the holder's key.
    const Bytes authority =
        Issue(Request(issuer.publicKey, {kMechanism}), issuer.privateKey, {kMechanism, issuer.publicKey});
    EXPECT_TRUE(IsSignedBy(
        Issue(Request(keys.publicKey, {kMechanism}), issuer.privateKey, {kMechanism, keys.publicKey}), authority));
}

TEST_F(RsaRequests, OtherKeysAndAlgorithmsAreRefused)
{
    // A GOST request can't be checked with an RSA key at all, which is an error, while a request
    // from another RSA key merely has the wrong signature.
    EXPECT_RV(CKR_GENERAL_ERROR, VerifyRequest(Party("Applicant").Request(), CKM_SHA256_RSA_PKCS));
    EXPECT_RV(CKR_SIGNATURE_INVALID, VerifyRequest(Party("Applicant", {.key = "RSA"}).Request(), CKM_SHA256_RSA_PKCS));

    // The name of the algorithm is not signed: here SHA-256 becomes SHA-384.
    Bytes relabelled = Request(keys.publicKey, {CKM_SHA256_RSA_PKCS});
    // The bytes end the algorithm's OID and begin the NULL after it. The last occurrence is the
    // outer field next to the signature, and adding 2 reaches 0x0B, which becomes 0x0C.
    ++relabelled.at(AsText(relabelled).rfind("\x01\x01\x0B\x05") + 2);
    EXPECT_RV(CKR_SIGNATURE_INVALID, VerifyRequest(relabelled, CKM_SHA256_RSA_PKCS));

    // A session object whose modulus is mere filler of 512 bytes, or 4096 bits. The request must
    // be refused for its size.
    const CK_OBJECT_HANDLE longKey = session->Create({{CKA_CLASS, CKO_PUBLIC_KEY},
                                                      {CKA_KEY_TYPE, CKK_RSA},
                                                      {CKA_TOKEN, false},
                                                      {CKA_ID, "holder"},
                                                      {CKA_MODULUS, Bytes(512, 0xC5)},
                                                      {CKA_PUBLIC_EXPONENT, Hex("01 00 01")}});
    EXPECT_FAILS(CKR_BUFFER_TOO_SMALL, Request(longKey, {CKM_SHA256_RSA_PKCS}));
}

TEST_F(RsaRequests, ACallersListServesThatCallAlone)
{
    // C_SignInit is a plain function pointer, so its lambda can't capture and reaches the test's
    // state through this static. The function stored in it refers to locals and may run only
    // during the test.
    static std::function<void()> whileSigning;
    int signatures = 0;
    whileSigning = [&] {
        // If the inner request came through the list too, the count would reach 2 and the
        // assertion would return before starting yet another request.
        ASSERT_EQ(++signatures, 1) << "another call went through the list";
        // Runs a whole request on a second thread and waits for it while the outer call is still
        // in progress. It ends before the real C_SignInit below is called, so the two signing
        // operations don't overlap.
        std::async(std::launch::async, [&] { Request(keys.publicKey, {CKM_RSA_PKCS}); }).get();
    };
    CK_FUNCTION_LIST list = Functions();
    list.C_SignInit = [](CK_SESSION_HANDLE handle, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
        whileSigning();
        return C_SignInit(handle, mechanism, key);
    };
    Allocated request;
    ASSERT_RV(CKR_OK, RequestThrough(list, CKM_SHA256_RSA_PKCS, request));
    EXPECT_TRUE(RequestVerifies(request.Get()));
    EXPECT_EQ(signatures, 1);

    list.C_FindObjectsInit = nullptr;
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, RequestThrough(list, CKM_RSA_PKCS, request));
    list.C_Initialize = nullptr;
    // C_FindObjectsInit is still null, so this code also shows that the list is checked for
    // C_Initialize before any search.
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, RequestThrough(list, CKM_RSA_PKCS, request));
    // The crippled list must leave no trace in calls that don't name it.
    EXPECT_FAILS(CKR_OK, Request(keys.publicKey, {CKM_RSA_PKCS}));
}

TEST_F(RsaRequests, AnUnknownMechanismCountsOnlyIfItsSignatureHolds)
{
    constexpr CK_MECHANISM_TYPE kRaw = CKM_VENDOR_DEFINED + 1;
    CK_FUNCTION_LIST list = Functions();
    // Signs kRaw as CKM_RSA_PKCS and everything else as CKM_SHA1_RSA_PKCS, whatever was asked for.
    list.C_SignInit = [](CK_SESSION_HANDLE handle, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
        return C_SignInit(handle, Mechanism(mechanism->mechanism == kRaw ? CKM_RSA_PKCS : CKM_SHA1_RSA_PKCS).Get(),
                          key);
    };
    Allocated request;
    // MD5 is asked for but SHA-1 is signed, so the signature doesn't fit the request and the call
    // must fail instead of returning it.
    EXPECT_RV(CKR_FUNCTION_FAILED, RequestThrough(list, CKM_MD5_RSA_PKCS, request));
    ASSERT_RV(CKR_OK, RequestThrough(list, kRaw, request));
    EXPECT_TRUE(RequestVerifies(request.Get()));
}

} // namespace
} // namespace vk::test
