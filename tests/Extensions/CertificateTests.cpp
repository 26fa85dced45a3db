/*
 * Checks the exports that print a certificate, verify a chain in software and let the token check
 * a single signature. Party makes the certificates outside the token, with a chosen issuer, serial
 * number, key and expiry. Attributes and the summary are read straight from the bytes, while the
 * other exports need Use first, for a card and a session. AddCertificate then turns bytes into the
 * object handles that some of them take.
 */
#include "Extensions/ExtensionTest.h"

namespace vk::test {
namespace {

using namespace std::literals;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

using Certificates = ExtensionTest;

// Copies the output into a string before `value` frees it. The length is kept as reported, so a
// closing zero byte shows up in the result.
std::string Attribute(const Bytes& certificate, CK_BYTE selector)
{
    Allocated value;
    Check(getCertificateAttribute(Ptr(certificate), Len(certificate), selector, &value.data, &value.length));
    return std::string(AsText(value.Get()));
}

TEST_F(Certificates, NamesComeAsOneLineOfUtf8)
{
    // A comma puts the name in quotes, and a backslash stays as it is. A zero byte inside the name
    // is printed as \00, so that what follows it stays visible; the sv suffix keeps the literal
    // from ending there.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Иван Петров", "Иван Петров"},
        {"Smith, John", "\"Smith, John\""},
        {R"(domain\41user)", R"(domain\41user)"},
        {"bank.example\0.evil.example"sv, R"(bank.example\00.evil.example)"},
    };
    const Party authority("Authority");
    for (const auto& [name, printed] : cases) {
        const Bytes certificate = Party(name, {.issuer = &authority}).Certificate();
        // The closing zero belongs to the reported length, so it is part of the comparison.
        EXPECT_EQ(Attribute(certificate, VK_X509_SUBJECT), "O = Tests, CN = " + std::string(printed) + '\0');
        EXPECT_EQ(Attribute(certificate, VK_X509_ISSUER), "O = Tests, CN = Authority\0"sv);
    }
}

TEST_F(Certificates, TheSerialNumberIsItsMagnitude)
{
    // DER stores this serial as 00 80 01, as the top bit is set. The export drops the sign byte
    // and, unlike for names, adds no zero at the end.
    EXPECT_EQ(Attribute(Party("Holder", {.serial = 0x8001}).Certificate(), VK_X509_SERIAL), "\x80\x01");
    EXPECT_FAILS(CKR_GENERAL_ERROR, Attribute(Text("none"), VK_X509_SERIAL));
    // The bytes are no certificate here either, yet the unknown selector decides the result.
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Attribute(Text("none"), 4));
}

TEST_F(Certificates, TheSummaryNeedsNoTokenAndTheFullTextHasEverything)
{
    const Party authority("Authority");
    const Bytes certificate = Party("Holder", {.issuer = &authority}).Certificate();
    Allocated summary;
    // Called before Use, so there is no session or card that it could lean on.
    ASSERT_RV(CKR_OK, getCertificateInfoEx(Ptr(certificate), Len(certificate), &summary.data, &summary.length));
    EXPECT_THAT(std::string(AsText(summary.Get())),
                AllOf(HasSubstr("O=Tests\n"), HasSubstr("CN=Holder\n"), HasSubstr("Not After"), HasSubstr("X:"),
                      Not(HasSubstr("Authority")), Not(HasSubstr("Serial")), Not(HasSubstr("CA:TRUE"))));
    EXPECT_EQ(summary.Get().back(), 0);

    Use("fx1");
    Allocated text;
    const LogCapture log(LogLevel::Messages);
    // The object can be created although its value is no certificate; the failure comes when the
    // text is asked for.
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID,
              getCertificateInfo(Handle(), AddCertificate(Text("none")), &text.data, &text.length));
    EXPECT_THAT(log.Text(), HasSubstr("d2i_X509_bio failed with error:"));
    ASSERT_RV(CKR_OK, getCertificateInfo(Handle(), AddCertificate(certificate), &text.data, &text.length));
    EXPECT_THAT(std::string(AsText(text.Get())),
                AllOf(HasSubstr("Subject: CN=Holder,O=Tests\n"), HasSubstr("Issuer: CN=Authority,O=Tests\n"),
                      HasSubstr("Serial Number: 1"), HasSubstr("CA:TRUE")));
    EXPECT_EQ(text.Get().back(), 0);
}

TEST_F(Certificates, AChainHoldsOnlyIfCompleteCurrentAndNotRevoked)
{
    Use("fx1");
    const Party root("Root", {.key = "RSA"});
    const Party middle("Middle", {.issuer = &root, .serial = 2});
    const Party leaf("Leaf", {.issuer = &middle, .serial = 3});
    const Party expired("Expired", {.issuer = &middle, .expiresInDays = -1});
    // Has the root's name but a key of its own, so a chain matched by names alone would wrongly
    // hold.
    const Party stranger("Root", {.key = "RSA"});

    // Adds the certificates as fresh objects on each call. The middle one is always created, but a
    // chainLength of 0 hides it from the export. The lists are taken by value because the export
    // wants pointers to writable bytes.
    const auto verify = [&](const Party& party, const Party& trustedParty, CK_ULONG chainLength,
                            std::vector<Bytes> lists = {}) {
        CK_OBJECT_HANDLE trusted = AddCertificate(trustedParty.Certificate());
        CK_OBJECT_HANDLE chain = AddCertificate(middle.Certificate());
        std::vector<CK_BYTE*> pointers;
        std::vector<CK_ULONG> lengths;
        for (Bytes& list : lists) {
            pointers.push_back(list.data());
            lengths.push_back(Len(list));
        }
        return certVerify(Handle(), AddCertificate(party.Certificate()), &trusted, 1, &chain, chainLength,
                          pointers.data(), lengths.data(), static_cast<CK_ULONG>(lists.size()));
    };
    EXPECT_RV(CKR_OK, verify(leaf, root, 1));
    EXPECT_RV(CKR_GENERAL_ERROR, verify(leaf, root, 0));
    EXPECT_RV(CKR_GENERAL_ERROR, verify(leaf, stranger, 1));
    EXPECT_RV(CKR_GENERAL_ERROR, verify(expired, root, 1));

    // Serial 9 belongs to none of these certificates. The next two calls revoke the leaf (3) and
    // then the middle (2), each in its own issuer's list. Once lists are given, the root's may not
    // be missing, though without any list the chain holds.
    EXPECT_RV(CKR_OK, verify(leaf, root, 1, {root.RevocationList({9}), middle.RevocationList()}));
    EXPECT_RV(CKR_GENERAL_ERROR, verify(leaf, root, 1, {root.RevocationList(), middle.RevocationList({3})}));
    EXPECT_RV(CKR_GENERAL_ERROR, verify(leaf, root, 1, {root.RevocationList({2}), middle.RevocationList()}));
    EXPECT_RV(CKR_GENERAL_ERROR, verify(leaf, root, 1, {middle.RevocationList()}));
    EXPECT_RV(CKR_FUNCTION_FAILED, verify(leaf, root, 1, {Text("no list")}));
}

TEST_F(Certificates, TheTokenChecksTheSignatureAloneOnEveryCurve)
{
    Use("fx1");
    for (const GostCurve& curve : kGostCurves) {
        SCOPED_TRACE(curve.name);
        const Party authority("Authority", {.key = curve.name});
        const Bytes signer = authority.Certificate();
        // Expired on purpose: the chain check refuses such a certificate, but this one looks at
        // the signature alone.
        const Bytes certificate = Party("Expired", {.issuer = &authority, .expiresInDays = -1}).Certificate();
        // The exact sequence shows that the token does both the hashing and the verifying, with
        // the signer's key brought in as an object first.
        EXPECT_EQ(TokenCalls([&] { EXPECT_RV(CKR_OK, CheckSignature(certificate, signer)); }),
                  "C_CreateObject C_DigestInit C_DigestUpdate C_DigestFinal C_VerifyInit C_Verify");
        EXPECT_RV(CKR_VK_CERT_SIGNATURE_INVALID, CheckSignature(Altered(certificate, Text("Expired")), signer));
        // The certificate did not sign itself, so its own key must not verify it.
        EXPECT_RV(CKR_VK_CERT_SIGNATURE_INVALID, CheckSignature(certificate, certificate));
    }
}

TEST_F(Certificates, AKeyThatTheTokenDoesNotTakeIsReported)
{
    Use("fx1");
    const Bytes gost = Party("Authority").Certificate();
    const Bytes rsa = Party("Authority", {.key = "RSA"}).Certificate();
    // An RSA key as the signer is refused as an argument, whereas an RSA signature under a GOST
    // signer simply does not verify.
    EXPECT_RV(CKR_ARGUMENTS_BAD, CheckSignature(rsa, rsa));
    EXPECT_RV(CKR_VK_CERT_SIGNATURE_INVALID, CheckSignature(rsa, gost));
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, CheckSignature(gost, Text("none")));

    // Replaces one entry of the list that the extensions call. The token's error must reach the
    // caller as it is, not as an invalid signature.
    Intercept().C_CreateObject = [](CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) -> CK_RV {
        return CKR_DEVICE_MEMORY;
    };
    EXPECT_RV(CKR_DEVICE_MEMORY, CheckSignature(gost, gost));
}

} // namespace
} // namespace vk::test
