/*
 * Drives the CKM_CMS_SIG mechanism through SignInit and C_Sign or C_SignFinal, then hands the
 * resulting SignerInfo to OpenSSL or compares its raw bytes. A CmsRequest names the mechanisms,
 * content type and attributes; Parameter turns it into the record that the mechanism takes, and
 * SignedData joins the returned SignerInfo with a certificate for verification. Start comes first
 * in each test, since the keys, certificate and session belong to the fixture. Tests that change
 * the certificate or restart the module must refresh those members before they sign again.
 */
#include "CMS/CmsTest.h"
#include "Support/LogCapture.h"
#include "sim/Quarn/QuarnApplet.h"

#include <set>

namespace vk::test {
namespace {

using testing::ElementsAre;

// Builds an Attribute, a SEQUENCE of the type's OID and a SET of values. The values must already
// be encoded; several are passed one after the other.
Bytes AttributeOf(int type, ByteView values)
{
    return Der(0x30, Oid(type), Der(0x31, values));
}

Bytes SigningTime()
{
    // Tag 0x17 is UTCTime, with a two-digit year, seconds and a closing Z, the form that DER
    // demands. The whole attribute has 30 bytes, which the ordering test relies on.
    return AttributeOf(NID_pkcs9_signingTime, Der(0x17, Text("240305120000Z")));
}

// What follows the header of a SignerInfo of 256 bytes or more, or of 128 to 255.
Bytes Opening(ByteView signerInfo, size_t size)
{
    // 0x82 announces two length bytes, so the header is 30 82 hh ll; anything else is taken for 30
    // 81 ll. A SignerInfo under 128 bytes has a header of two bytes and would lose its first
    // content byte here.
    return ToBytes(signerInfo.subspan(signerInfo[1] == 0x82 ? 4 : 3, size));
}

// One row of the signing matrix: what is asked of the module, and the two algorithms that OpenSSL
// must then find.
struct Scheme
{
    const char* name;
    const char* card;
    KeyKind key;
    CK_MECHANISM_TYPE signing;
    // Empty where the signing mechanism hashes by itself. If both name a hash, the signing
    // mechanism's wins: the row with CKM_SHA512_RSA_PKCS and CKM_MD5 expects SHA-512.
    std::optional<CK_MECHANISM_TYPE> digest;
    int digestNid;
    // Raw RSA expects plain rsaEncryption, the hashing RSA mechanisms the combined algorithm.
    int signatureNid;
};

// GoogleTest finds this by argument-dependent lookup, and PrintToStringParamName makes the test's
// suffix from it. Names must therefore be unique and made of letters, digits or underscores.
void PrintTo(const Scheme& scheme, std::ostream* out)
{
    *out << scheme.name;
}

using enum KeyKind;

// Unlike RSA, GOST has this one combined identifier for both the raw and the hashing mechanism.
constexpr int kGostSignature = NID_id_GostR3411_94_with_GostR3410_2001;

// clang-format off
constexpr Scheme kSchemes[] = {
    {"RawRsaSha1", "quarn", Rsa, CKM_RSA_PKCS, CKM_SHA_1, NID_sha1, NID_rsaEncryption},
    {"RawRsaSha256", "quarn", Rsa, CKM_RSA_PKCS, CKM_SHA256, NID_sha256, NID_rsaEncryption},
    {"RawRsaSha384", "quarn", Rsa, CKM_RSA_PKCS, CKM_SHA384, NID_sha384, NID_rsaEncryption},
    {"RawRsaSha512", "quarn", Rsa, CKM_RSA_PKCS, CKM_SHA512, NID_sha512, NID_rsaEncryption},
    {"Sha1Rsa", "quarn", Rsa, CKM_SHA1_RSA_PKCS, {}, NID_sha1, NID_sha1WithRSAEncryption},
    {"Sha256Rsa", "quarn", Rsa, CKM_SHA256_RSA_PKCS, {}, NID_sha256, NID_sha256WithRSAEncryption},
    {"Sha384Rsa", "quarn", Rsa, CKM_SHA384_RSA_PKCS, {}, NID_sha384, NID_sha384WithRSAEncryption},
    {"Sha512RsaIgnoringADigest", "quarn", Rsa, CKM_SHA512_RSA_PKCS, CKM_MD5, NID_sha512, NID_sha512WithRSAEncryption},
    {"EcdsaP256", "quarn", P256, CKM_ECDSA_SHA1, {}, NID_sha1, NID_ecdsa_with_SHA1},
    {"EcdsaP384", "quarn", P384, CKM_ECDSA_SHA1, {}, NID_sha1, NID_ecdsa_with_SHA1},
    {"RawGostFx1", "fx1", Gost, CKM_GOSTR3410, CKM_GOSTR3411, NID_id_GostR3411_94, kGostSignature},
    {"GostFx1", "fx1", Gost, CKM_GOSTR3410_WITH_GOSTR3411, {}, NID_id_GostR3411_94, kGostSignature},
    {"RawGostFx2", "fx2", Gost, CKM_GOSTR3410, CKM_GOSTR3411, NID_id_GostR3411_94, kGostSignature},
    {"GostFx2", "fx2", Gost, CKM_GOSTR3410_WITH_GOSTR3411, {}, NID_id_GostR3411_94, kGostSignature},
};
// clang-format on

class CmsScheme : public CmsTest, public testing::WithParamInterface<Scheme>
{
};

TEST_P(CmsScheme, OpenSSLVerifiesWhatWasSignedInOnePieceOrInMany)
{
    const Scheme& scheme = GetParam();
    Start(scheme.card, scheme.key);

    // Both ways of feeding the content must give a SignerInfo that verifies; 99 is the size of a
    // part.
    for (const size_t partSize : {0, 99}) {
        const SignedData message(Sign({scheme.signing, scheme.digest}, partSize), certificate, scheme.digestNid);
        EXPECT_TRUE(message.Verifies(content));
        // Without its first byte the content must fail, which shows that the verification really
        // depends on it.
        EXPECT_FALSE(message.Verifies(ByteView(content).subspan(1)));
        EXPECT_EQ(message.SignatureAlgorithm(), scheme.signatureNid);
        EXPECT_THAT(message.SignedAttributes(), ElementsAre(NID_pkcs9_contentType, NID_pkcs9_messageDigest));
        // OpenSSL gives -1 when the unsigned attributes are absent and 0 when their set is empty,
        // so both pass.
        EXPECT_LE(CMS_unsigned_get_attr_count(message.Signer()), 0);
    }
}

// With the empty prefix, a test's name ends in a slash and the scheme's name, with nothing before
// the suite.
INSTANTIATE_TEST_SUITE_P(, CmsScheme, testing::ValuesIn(kSchemes), testing::PrintToStringParamName());

TEST_F(CmsTest, AQuarnTokenSignsUnderBothKindsOfSecureMessaging)
{
    Start();
    auto& applet = card->Get<sim::QuarnApplet>();
    for (const auto agreement : {sim::quarn::Agreement::DiffieHellman, sim::quarn::Agreement::EllipticCurve}) {
        // The session goes before the restart, as it belongs to the module instance that is about
        // to end.
        session.reset();
        // The last byte of this card file selects the key agreement. It is changed before Restart,
        // so that the module meets the new value when it starts again.
        applet.At("3F00 3000 EEEC").data.back() = static_cast<uint8_t>(agreement);
        Restart();
        session = Session::AsUser();
        // The handles are searched anew, because those from before the restart mean nothing to the
        // new session.
        keys.privateKey = session->FindOne({{CKA_CLASS, CKO_PRIVATE_KEY}});
        certificateHandle = session->FindOne({{CKA_CLASS, CKO_CERTIFICATE}});

        EXPECT_TRUE(SignedData(Sign({}), certificate, NID_sha256).Verifies(content));
        // Without this check, a module that kept to one agreement would pass both rounds.
        EXPECT_EQ(applet.SecureSession(), agreement);
    }
}

TEST_F(CmsTest, SignerIsNamedByKeyIdentifierOrElseByIssuerAndSerialNumber)
{
    Start();
    const Bytes issuer = Hex("300D 310B 3009 0603 550403 0C02 4341");
    // A key identifier gives version 3 and the tag 80; issuer and serial number give version 1.
    // The serials probe the INTEGER encoding: 0x8001 has its top bit set and needs a leading zero,
    // 02 03 00 80 01, while -2 is the single byte FE.
    const std::pair<CertificateForm, Bytes> cases[] = {
        {{.keyIdentifier = Counting(20)}, Concat({"02 01 03 80 14"_hex, Counting(20)})},
        {{.serialNumber = 0x1234}, Concat({"02 01 01"_hex, Der(0x30, issuer, "02 02 12 34"_hex)})},
        {{.serialNumber = 0x8001}, Concat({"02 01 01"_hex, Der(0x30, issuer, "02 03 00 80 01"_hex)})},
        {{.serialNumber = -2}, Concat({"02 01 01"_hex, Der(0x30, issuer, "02 01 FE"_hex)})},
    };
    for (const auto& [form, versionAndSigner] : cases) {
        // Certify must precede Sign, so that the signer is named from the new certificate and
        // SignedData gets the same one.
        Certify(form);
        const Bytes signerInfo = Sign({});
        EXPECT_EQ(Opening(signerInfo, versionAndSigner.size()), versionAndSigner);
        EXPECT_TRUE(SignedData(signerInfo, certificate, NID_sha256).Verifies(content)) << form.serialNumber;
    }
}

TEST_F(CmsTest, ContentTypeFollowsTheSmimeTypeParameter)
{
    Start();
    // Without a usable smime-type the type falls back to data: a missing or blank value, an
    // unknown one, or the right word under another parameter. Case, blanks and tabs around the
    // name and value do not matter, nor does a missing media type. The bytes D0 90 are a Cyrillic
    // letter, so text beyond ASCII is accepted too.
    const std::pair<const char*, int> cases[] = {
        {nullptr, NID_pkcs7_data},
        {"", NID_pkcs7_data},
        {"text/plain; type=signed-data", NID_pkcs7_data},
        {"application/pkcs7-mime; smime-type=certs-only", NID_pkcs7_data},
        {"application/pkcs7-mime; name=signed-data; smime-type", NID_pkcs7_data},
        {"application/pkcs7-mime; smime-type= ;", NID_pkcs7_data},
        {"APPLICATION/PKCS7-MIME; SMIME-TYPE = Signed-Data\t; name=smime.p7m", NID_pkcs7_signed},
        {"application/pkcs7-mime; name=\xD0\x90; smime-type=enveloped-data", NID_pkcs7_enveloped},
        {"smime-type=digested-data", NID_pkcs7_digest},
        {"smime-type=encrypted-data;", NID_pkcs7_encrypted},
    };
    for (const auto& [text, type] : cases) {
        const SignedData message(Sign({.contentType = text}), certificate, NID_sha256);
        EXPECT_EQ(message.ContentType(), type) << (text ? text : "none");
    }
}

TEST_F(CmsTest, RequiredAttributesAreSignedInDerOrder)
{
    Start();
    // Two values make this attribute 108 bytes long. It is passed before the shorter signing time,
    // so keeping the caller's order would fail.
    const Bytes longest = AttributeOf(NID_pkcs9_unstructuredName, Concat({Der(0x0C, Bytes(90, 'b')), "0C 01 61"_hex}));
    const SignedData message(Sign({.required = Der(0x31, longest, SigningTime())}), certificate, NID_sha256);

    EXPECT_TRUE(message.Verifies(content));
    // DER sorts a SET OF by the encoded bytes, and here the length byte after each 30 decides: 18
    // for the content type, 1C for the signing time, 2F for the SHA-256 digest and 6C for the
    // name.
    EXPECT_THAT(message.SignedAttributes(), ElementsAre(NID_pkcs9_contentType, NID_pkcs9_signingTime,
                                                        NID_pkcs9_messageDigest, NID_pkcs9_unstructuredName));
    EXPECT_EQ(X509_ATTRIBUTE_count(CMS_signed_get_attr(message.Signer(), 3)), 2);
}

TEST_F(CmsTest, RequestedAttributesFollowUnsignedAndUnchanged)
{
    Start();
    const Bytes attribute = AttributeOf(NID_pkcs9_unstructuredName, Der(0x0C, Text("note")));
    const Bytes signerInfo = Sign({.requested = Der(0x31, attribute)});

    // The attribute has 21 bytes, so the SignerInfo must end in A1 15 and those bytes: the SET's
    // tag 31 becomes the implicit tag A1 and the rest stays. The 2 holds while the attribute is
    // shorter than 128 bytes.
    EXPECT_EQ(ToBytes(ByteView(signerInfo).last(attribute.size() + 2)), Der(0xA1, attribute));
    const SignedData message(signerInfo, certificate, NID_sha256);
    EXPECT_TRUE(message.Verifies(content));
    EXPECT_THAT(message.SignedAttributes(), ElementsAre(NID_pkcs9_contentType, NID_pkcs9_messageDigest));
}

TEST_F(CmsTest, SizeIsKnownWithoutTheCardAndAShortBufferConsumesNothing)
{
    Start();
    const CmsRequest request{.required = Der(0x31, SigningTime())};
    ASSERT_RV(CKR_OK, SignInit({CKM_CMS_SIG, Parameter(request)}));
    // Counted after SignInit, so that commands sent by the start of the operation do not matter.
    const size_t commands = card->CountCommands();

    CK_ULONG size = 0;
    ASSERT_RV(CKR_OK, Functions().C_Sign(*session, Ptr(content), Len(content), nullptr, &size));
    // The buffer gets the full size, and the decrement afterwards makes the stated length one byte
    // too short for the next call.
    Bytes signerInfo(size--);
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, Functions().C_Sign(*session, Ptr(content), Len(content), signerInfo.data(), &size));
    EXPECT_EQ(card->CountCommands(), commands);

    // There is no second SignInit, so this succeeds only if both earlier calls left the operation
    // pending. The size is not reset either: the refused call must have put the needed length back
    // into it.
    ASSERT_RV(CKR_OK, Functions().C_Sign(*session, Ptr(content), Len(content), signerInfo.data(), &size));
    EXPECT_EQ(size, signerInfo.size());
    EXPECT_TRUE(SignedData(signerInfo, certificate, NID_sha256).Verifies(content));
}

// With a one-byte key identifier and SHA-1, a note of growing length takes the SignerInfo's content across 255 bytes,
// where its length needs one byte more.
TEST_F(CmsTest, SizeIsExactWhereTheLengthNeedsAnotherByte)
{
    Start();
    Certify({.keyIdentifier = Counting(1)});
    std::set<size_t> contentSizes;
    // Each step adds one byte to the content, as no length inside it outgrows its field. Content
    // of 255 bytes takes the header 30 81 FF, 258 in all; 256 takes 30 82 01 00, 260 in all.
    for (size_t noteSize = 5; noteSize <= 12; ++noteSize) {
        const Bytes note = AttributeOf(NID_pkcs9_unstructuredName, Der(0x0C, Bytes(noteSize, 'n')));
        ASSERT_RV(CKR_OK, SignInit({CKM_CMS_SIG, Parameter({CKM_SHA1_RSA_PKCS, {}, nullptr, Der(0x31, note)})}));
        CK_ULONG size = 0;
        ASSERT_RV(CKR_OK, Functions().C_Sign(*session, Ptr(content), Len(content), nullptr, &size));
        Bytes signerInfo(size);
        ASSERT_RV(CKR_OK, Functions().C_Sign(*session, Ptr(content), Len(content), signerInfo.data(), &size));

        EXPECT_EQ(size, signerInfo.size()) << noteSize;
        EXPECT_TRUE(SignedData(signerInfo, certificate, NID_sha1).Verifies(content)) << noteSize;
        contentSizes.insert(signerInfo.size() - (signerInfo[1] == 0x82 ? 4 : 3));
    }
    // Proves that the notes really crossed the boundary; a change to the other fields could shift
    // the range unnoticed.
    for (const size_t expected : {253, 254, 255, 256})
        EXPECT_TRUE(contentSizes.contains(expected)) << expected;
}

TEST_F(CmsTest, EcdsaSizeIsTheBoundAndSigningTellsTheRealLength)
{
    Start("quarn", P256);
    const CmsRequest request{CKM_ECDSA_SHA1};

    // r and s each need a sign byte half of the time.
    std::set<size_t> unused;
    // Both sign bytes are needed in about a quarter of the signatures, and those fill the bound.
    // The loop ends once that and a shorter length have been seen; 200 rounds make a miss
    // practically impossible.
    for (int i = 0; i < 200 && (unused.size() < 2 || !unused.contains(0)); ++i) {
        ASSERT_RV(CKR_OK, SignInit({CKM_CMS_SIG, Parameter(request)}));
        CK_ULONG size = 0;
        ASSERT_RV(CKR_OK, Functions().C_SignFinal(*session, nullptr, &size));
        Bytes signerInfo(size);
        ASSERT_RV(CKR_OK, Functions().C_SignFinal(*session, signerInfo.data(), &size));
        unused.insert(signerInfo.size() - size);
        // No C_SignUpdate was called, so the signed content is empty. The tail beyond the returned
        // size is cut off first.
        ASSERT_TRUE(SignedData(ByteView(signerInfo).first(size), certificate, NID_sha1).Verifies({}));
    }
    EXPECT_TRUE(unused.size() >= 2 && unused.contains(0));
}

TEST_F(CmsTest, SignerInfoHasAtMost65535Bytes)
{
    Start();
    const auto padded = [](size_t size) {
        return CmsRequest{.requested = Der(0x31, AttributeOf(NID_pkcs9_unstructuredName, Der(0x0C, Bytes(size, 'a'))))};
    };
    // At 1000 bytes the enclosing lengths already take two bytes each, so one more byte of padding
    // is one more in total. Were that SignerInfo 1300 bytes long, the most would be 1000 + 65535 -
    // 1300 = 65235.
    const size_t most = 1000 + 0xFFFF - Sign(padded(1000)).size();
    EXPECT_EQ(Sign(padded(most)).size(), 0xFFFFU);
    EXPECT_RV(CKR_GENERAL_ERROR, SignInit({CKM_CMS_SIG, Parameter(padded(most + 1))}));
}

TEST_F(CmsTest, BadRequestsAreRefusedAtTheStart)
{
    Start();
    struct Case
    {
        CmsRequest request;
        CK_RV result;
        const char* logged = "";
    };
    constexpr CK_RV kInvalid = CKR_MECHANISM_PARAM_INVALID;
    // A raw mechanism needs a digest, and one that hashes must fit the key. Attributes that are no
    // SET, or that supply the digest or content type themselves, make the parameter invalid.
    // Broken encodings are bad arguments: a tag without a length, a SEQUENCE that claims 3 bytes
    // where 2 are left, an attribute without values.
    const Case cases[] = {
        {{CKM_ECDSA, CKM_SHA_1}, kInvalid, "Unsupproted CMS signature mechanism: 0x00001041\n"},
        {{CKM_CMS_SIG}, kInvalid},
        {{CKM_RSA_PKCS}, kInvalid},
        {{CKM_RSA_PKCS, CKM_MD5}, kInvalid, "Unsupported CMS digest algorithm: 0x210\n"},
        {{CKM_ECDSA_SHA1}, CKR_KEY_TYPE_INCONSISTENT},
        {{.contentType = "caf\xC3\xA9"}, kInvalid, "utf8toCP1251 content type conversion error\n"},
        {{.requested = SigningTime()}, kInvalid},
        {{.required = SigningTime()}, kInvalid},
        {{.required = Der(0x31, AttributeOf(NID_pkcs9_messageDigest, Der(0x04, Bytes(32))))}, kInvalid},
        {{.required = Der(0x31, SigningTime(), AttributeOf(NID_pkcs9_contentType, Oid(NID_pkcs7_data)))}, kInvalid},
        {{.required = Hex("31")}, CKR_ARGUMENTS_BAD},
        {{.required = Hex("31 04 30 03 06 00")}, CKR_ARGUMENTS_BAD},
        {{.required = Der(0x31, Der(0x30, Oid(NID_pkcs9_signingTime)))}, CKR_ARGUMENTS_BAD},
    };
    for (const Case& bad : cases) {
        const LogCapture log;
        EXPECT_RV(bad.result, SignInit({CKM_CMS_SIG, Parameter(bad.request)})) << &bad - cases;
        EXPECT_THAT(log.Text(), testing::HasSubstr(bad.logged));
    }
}

TEST_F(CmsTest, IncompleteParameterRecordsAreRefused)
{
    Start();
    const CK_CMS_SIG_PARAMS good = Parameter({});
    const auto changed = [&](void (*change)(CK_CMS_SIG_PARAMS&)) {
        // Works on a copy, so that each case has a single defect.
        CK_CMS_SIG_PARAMS parameter = good;
        change(parameter);
        return Mechanism(CKM_CMS_SIG, parameter);
    };
    const Mechanism cases[] = {
        {CKM_CMS_SIG},
        {CKM_CMS_SIG, ByteView(reinterpret_cast<const uint8_t*>(&good), sizeof good - 1)},
        changed([](auto& parameter) { parameter.pSigningMechanism = nullptr; }),
        changed([](auto& parameter) { parameter.certificateHandle = CK_INVALID_HANDLE; }),
        changed([](auto& parameter) { parameter.ulRequestedAttributesLen = 2; }),
        changed([](auto& parameter) { parameter.ulRequiredAttributesLen = 2; }),
    };
    for (const Mechanism& bad : cases)
        EXPECT_RV(CKR_MECHANISM_PARAM_INVALID, SignInit(bad)) << &bad - cases;
}

TEST_F(CmsTest, CertificateMustExistAndParse)
{
    Start();
    const auto initWith = [&](CK_OBJECT_HANDLE handle) {
        certificateHandle = handle;
        return SignInit({CKM_CMS_SIG, Parameter({})});
    };
    const Template data{{CKA_CLASS, CKO_DATA}};
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, initWith(9999));
    // This data object exists but has no CKA_VALUE, hence another result than for the unknown
    // handle.
    EXPECT_RV(CKR_MECHANISM_PARAM_INVALID, initWith(session->Create(data)));

    const LogCapture log;
    ERR_clear_error();
    // Puts an error of the host into OpenSSL's queue, which the module shares with its caller. The
    // last two checks want it still there and nothing of the module's added.
    ERR_raise(ERR_LIB_USER, 42);
    // The outer length now promises one byte more than there is, so parsing fails.
    certificate.pop_back();
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, initWith(session->Create(data.With({{CKA_VALUE, certificate}}))));
    EXPECT_THAT(log.Text(), testing::ContainsRegex("d2i_X509_bio is null .error:.*asn1"));
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 42) << "the host's error";
    EXPECT_EQ(ERR_get_error(), 0U);
}

TEST_F(CmsTest, NeedsASigningKeyAndALoginAndNeverVerifies)
{
    Start();
    const Mechanism mechanism(CKM_CMS_SIG, Parameter({}));
    EXPECT_RV(CKR_MECHANISM_INVALID, Functions().C_VerifyInit(*session, mechanism.Get(), keys.publicKey));
    EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, Functions().C_SignInit(*session, mechanism.Get(), keys.publicKey));
    // Logging out comes last, as the key checks above need the user logged in.
    session->Logout();
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, SignInit(mechanism));
}

} // namespace
} // namespace vk::test
