/*
 * Signs, verifies and parses PKCS#7 messages and compares the results with what OpenSSL makes of
 * them. Signing tests have the token sign and read the content back through VerifiedContent;
 * verification tests take messages from Party and pass them to the software or the token route.
 * Where the path matters more than the result, Intercept replaces a token function or TokenCalls
 * lists the calls made. Tests that use the token call Use first, those of Pkcs7Signing in their
 * constructor. The last test runs signing and verifying in several threads at once.
 */
#include "Extensions/ExtensionTest.h"

#include <thread>

namespace vk::test {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

// Line ends that a text conversion would change.
const Bytes kContent = Text("Pay the bearer\non demand\r\n");
// One complete digest on the token, in the form in which TokenCalls lists calls, so it also fixes
// their order and allows no other call in between.
constexpr const char* kDigestCalls = "C_DigestInit C_DigestUpdate C_DigestFinal";

using Pkcs7 = ExtensionTest;
using Pkcs7Threads = ExtensionTest;

class Pkcs7Signing : public ExtensionTest
{
public:
    Pkcs7Signing()
    {
        Use("fx1");
        signer = MakeIdentity("signer");
    }

    // Passes the certificate as bytes and the private key as a handle, so no object on the token
    // has to be searched for. Sign passes the certificate's handle instead, and the key must be
    // found through its id.
    Bytes SignEx(ByteView certificate, CK_BYTE flags) const
    {
        Allocated message;
        Check(pkcs7SignEx(Handle(), Ptr(kContent), Len(kContent), Ptr(certificate), Len(certificate), &message.data,
                          &message.length, signer.privateKey, nullptr, 0, flags));
        return message.Get();
    }

    TokenIdentity signer;
};

struct Parsed
{
    explicit Parsed(ByteView message)
        : result(pkcs7Parse(Ptr(message), Len(message), &certificate.data, &certificate.length, &content.data,
                            &content.length))
    {
    }

    Allocated certificate;
    Allocated content;
    // Must be declared after the two buffers. Its initialiser makes the call that fills them, and
    // a buffer initialised later would lose what was written.
    CK_RV result;
};

TEST_F(Pkcs7, AnFx1TokenSignsOnEveryCurve)
{
    Use("fx1");
    for (const GostCurve& curve : kGostCurves) {
        SCOPED_TRACE(curve.name);
        const TokenIdentity signer = MakeIdentity(curve.name, curve.oid);
        EXPECT_TRUE(IsSignedBy(signer.certificate, signer.certificate));
        EXPECT_EQ(VerifiedContent(Sign(signer.certificateObject, kContent)), kContent);
        // The second message is hashed by the token, the first in software; both must verify on
        // each curve.
        EXPECT_EQ(VerifiedContent(Sign(signer.certificateObject, kContent, VK_PKCS7_HARDWARE_HASH)), kContent);
    }
}

TEST_F(Pkcs7Signing, TheMessageHasOneSignerNoAttributesAndTheExtraCertificates)
{
    const Handles extra = {AddCertificate(Party("One").Certificate()), AddCertificate(Party("Two").Certificate())};
    const OpenSSLWrapper message = Decoded(d2i_PKCS7, Sign(signer.certificateObject, kContent, 0, extra));
    // The signer's own certificate and the two extra ones.
    EXPECT_EQ(sk_X509_num(message->d.sign->cert), 3);
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(message->d.sign->signer_info), 1);
    // OpenSSL returns -1 for a list that is absent and 0 for an empty one, and either means no
    // attributes.
    EXPECT_LE(sk_X509_ATTRIBUTE_num(sk_PKCS7_SIGNER_INFO_value(message->d.sign->signer_info, 0)->auth_attr), 0);

    // An object can be stored as a certificate without holding one. The text inside has to be
    // refused when the message is built.
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, Sign(signer.certificateObject, kContent, 0, {AddCertificate(kContent)}));
}

TEST_F(Pkcs7Signing, EmptyAndLongContentsVerify)
{
    for (const Bytes& content : {Bytes(), Counting(5000)}) {
        const Bytes message = Sign(signer.certificateObject, content);
        EXPECT_EQ(VerifiedContent(message), content);
        EXPECT_RV(CKR_OK, VerifyOnToken(message));
        // For empty content the message is still complete and verifies, and parsing returns empty
        // bytes.
        EXPECT_EQ(Parsed(message).content.Get(), content);
    }
}

TEST_F(Pkcs7Signing, DetachedAndPrehashedMessagesHoldNoContent)
{
    const Bytes hash = GostHash(kContent);
    // The third message is made without the detached flag, yet has no content either: the module
    // was given just the hash and has nothing to include.
    for (const Bytes& message : {Sign(signer.certificateObject, kContent, VK_PKCS7_DETACHED),
                                 Sign(signer.certificateObject, hash, VK_PKCS7_DATA_IS_HASH | VK_PKCS7_DETACHED),
                                 Sign(signer.certificateObject, hash, VK_PKCS7_DATA_IS_HASH | VK_PKCS7_HARDWARE_HASH),
                                 SignEx(signer.certificate, VK_PKCS7_DETACHED)}) {
        // The content is handed in separately, since the message cannot supply it.
        EXPECT_EQ(VerifiedContent(message, kContent), kContent);
        EXPECT_TRUE(PKCS7_get_detached(Decoded(d2i_PKCS7, message).Get()));
    }

    const auto signShortHash = [&] {
        // A GOST R 34.11-94 hash has 32 bytes, so 31 is one too few. The list of calls has to end
        // with reading attributes, which shows that the length is refused before a signature is
        // started.
        EXPECT_FAILS(CKR_DATA_LEN_RANGE, Sign(signer.certificateObject, Counting(31), VK_PKCS7_DATA_IS_HASH));
    };
    EXPECT_THAT(TokenCalls(signShortHash), EndsWith("C_GetAttributeValue"));
}

TEST_F(Pkcs7Signing, TheTokenHashesOnlyWhenAskedTo)
{
    const auto sign = [&] { Sign(signer.certificateObject, kContent); };
    EXPECT_THAT(TokenCalls([&] { Sign(signer.certificateObject, kContent, VK_PKCS7_HARDWARE_HASH); }),
                HasSubstr(kDigestCalls));
    EXPECT_THAT(TokenCalls(sign), Not(HasSubstr("Digest")));
    // The switch takes CK_TRUE, which is 1. Another nonzero value such as 2 must not turn hashing
    // on the token on.
    useHardwareHash(2);
    EXPECT_THAT(TokenCalls(sign), Not(HasSubstr("Digest")));

    // From here on the setting applies to calls that carry no flag of their own, to verification
    // as much as to signing.
    useHardwareHash(CK_TRUE);
    const Bytes message = Sign(signer.certificateObject, kContent);
    EXPECT_THAT(TokenCalls(sign), HasSubstr(kDigestCalls));
    EXPECT_THAT(TokenCalls([&] { EXPECT_RV(CKR_OK, VerifyOnToken(message)); }), HasSubstr(kDigestCalls));
    EXPECT_THAT(TokenCalls([&] { MakeIdentity("new"); }), testing::ContainsRegex("C_DigestFinal.*C_DigestFinal"));
    // 0xFE sets all bits but the lowest. pkcs7SignEx must still include the content and hash in
    // software, although hashing on the token is switched on, so two calls remain.
    EXPECT_EQ(TokenCalls([&] { EXPECT_EQ(VerifiedContent(SignEx(signer.certificate, 0xFE)), kContent); }),
              "C_SignInit C_Sign");
}

TEST_F(Pkcs7Signing, TheTimeFlagBecomesTheMechanismsParameter)
{
    // The replacement checks the parameter and then starts the signature with a plain mechanism,
    // so the rest of the signing runs as usual. The text is built with its length because a
    // mechanism parameter need not end in a zero byte.
    Intercept().C_SignInit = [](CK_SESSION_HANDLE handle, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
        EXPECT_EQ(mechanism->mechanism, CKM_GOSTR3410);
        EXPECT_EQ(std::string(static_cast<char*>(mechanism->pParameter), size_t{mechanism->ulParameterLen}), "useTime");
        return C_SignInit(handle, Mechanism(CKM_GOSTR3410).Get(), key);
    };
    EXPECT_EQ(VerifiedContent(Sign(signer.certificateObject, kContent, VK_PKCS7_USE_TIME)), kContent);
}

TEST_F(Pkcs7Signing, AFailureLeavesNothingBehindForTheNextSignature)
{
    Intercept().C_DigestInit = [](CK_SESSION_HANDLE, CK_MECHANISM*) -> CK_RV { return CKR_DEVICE_ERROR; };
    // The token's own error is not passed on here, unlike a failed object search, whose code comes
    // back unchanged. The next signature hashes in software, so the replaced function does not
    // touch it.
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Sign(signer.certificateObject, kContent, VK_PKCS7_HARDWARE_HASH));
    EXPECT_EQ(VerifiedContent(Sign(signer.certificateObject, kContent)), kContent);

    EXPECT_FAILS(CKR_FUNCTION_FAILED, SignEx(Party("Other kind", {.key = "RSA"}).Certificate(), 0));
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, SignEx(kContent, 0));
    // After the logout the private key can no longer be used, although its handle is still the
    // same number.
    session->Logout();
    EXPECT_FAILS(CKR_FUNCTION_FAILED, SignEx(signer.certificate, 0));
}

TEST_F(Pkcs7Signing, TheCertificatesIdMustNameExactlyOneKey)
{
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, Sign(AddCertificate(signer.certificate, "no such key"), kContent));
    // A second key pair under the same id. With no match before and two now, neither case may end
    // in a signature by a key picked at random.
    MakeGostKeys("signer");
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, Sign(signer.certificateObject, kContent));
    EXPECT_FAILS(CKR_OBJECT_HANDLE_INVALID, Request(signer.publicKey));
}

TEST_F(Pkcs7Signing, AFailedSearchIsStillEnded)
{
    Intercept().C_FindObjects = [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG*) -> CK_RV {
        return CKR_DEVICE_ERROR;
    };
    // A search left open would block the session: by PKCS#11 the next C_FindObjectsInit would
    // return CKR_OPERATION_ACTIVE.
    EXPECT_FAILS(CKR_DEVICE_ERROR, Sign(signer.certificateObject, kContent));
    EXPECT_FAILS(CKR_OK, session->Find());
}

TEST_F(Pkcs7, SoftwareAndTokenAgreeWithOpenSSLOnEveryCurve)
{
    Use("fx1");
    for (const GostCurve& curve : kGostCurves) {
        const Party party("Signer", {.key = curve.name});
        // With 0 the signature covers attributes that contain the digest of the content; with
        // PKCS7_NOATTR it covers the content directly. The two take different ways through
        // verification.
        for (const int attributes : {0, PKCS7_NOATTR}) {
            SCOPED_TRACE(testing::Message() << curve.name << ", flags " << attributes);
            // The three routes, in software, on the token, and on the token with its own hashing,
            // must give the same result for the same message.
            const auto expect = [&](CK_RV result, const Bytes& message, const Bytes& data = {}) {
                EXPECT_RV(result, Verify(message, data));
                EXPECT_RV(result, VerifyOnToken(message, data));
                EXPECT_RV(result, VerifyOnToken(message, data, VK_PKCS7_HARDWARE_HASH));
            };
            const Bytes attached = party.Sign(kContent, attributes);
            expect(CKR_OK, attached);
            expect(CKR_SIGNATURE_INVALID, Altered(attached));
            expect(CKR_SIGNATURE_INVALID, Altered(attached, kContent));

            const Bytes detached = party.Sign(kContent, attributes | PKCS7_DETACHED);
            expect(CKR_OK, detached, kContent);
            expect(CKR_SIGNATURE_INVALID, detached, Altered(kContent));
            // Leaving out the content of a detached message counts as an invalid signature, not as
            // a bad argument.
            expect(CKR_SIGNATURE_INVALID, detached);
        }
    }
}

TEST_F(Pkcs7, DetachedContentUnderAnUnknownDigestIsRefusedWithoutLosingMemory)
{
    // AddressSanitizer reports the copy of the content that OpenSSL would lose.
    Use("fx1");
    Bytes detached = Party("Signer").Sign(kContent, PKCS7_DETACHED);
    // GOST R 34.11-94 comes first among the digest algorithms; 1.2.643.2.2.121 names none.
    const Bytes digest = Hex("06 06 2A 85 03 02 02 09");
    // Only the last byte changes, from 09 to 79, so the final number goes from 9 to 121. Being
    // below 128 it still takes one byte, and the lengths around it stay right.
    std::ranges::search(detached, digest).back() = 0x79;
    EXPECT_RV(CKR_SIGNATURE_INVALID, Verify(detached, kContent));
    // An intact message must still verify after the refused one.
    EXPECT_RV(CKR_OK, Verify(Party("Signer").Sign(kContent, PKCS7_DETACHED), kContent));
}

TEST_F(Pkcs7, AnFx2TokenSignsButDoesNotVerifyWithAStrangersKey)
{
    Use("fx2");
    const TokenIdentity signer = MakeIdentity("signer");
    EXPECT_TRUE(IsSignedBy(signer.certificate, signer.certificate));
    EXPECT_EQ(VerifiedContent(Sign(signer.certificateObject, kContent, VK_PKCS7_HARDWARE_HASH)), kContent);
    EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, VerifyOnToken(Party("Signer").Sign(kContent, 0)));
}

TEST_F(Pkcs7, TheTokenVerifiesOneGostSignerAndItsFailureIsReturned)
{
    Use("fx1");
    const Party party("Signer");
    const Party cosigner("Cosigner");
    const LogCapture log(LogLevel::Messages);
    EXPECT_RV(CKR_OK, Verify(party.Sign(kContent, 0, &cosigner)));
    // The software route accepts two signers, the token route exactly one. It also needs the
    // signer's certificate in the message, and a GOST key.
    EXPECT_RV(CKR_ARGUMENTS_BAD, VerifyOnToken(party.Sign(kContent, 0, &cosigner)));
    EXPECT_THAT(log.Text(), HasSubstr("Incorrect number of signers"));
    EXPECT_RV(CKR_ARGUMENTS_BAD, VerifyOnToken(party.Sign(kContent, PKCS7_NOCERTS)));
    EXPECT_RV(CKR_ARGUMENTS_BAD, VerifyOnToken(Party("Other kind", {.key = "RSA"}).Sign(kContent, 0)));
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, VerifyOnToken(kContent));

    Intercept().C_VerifyInit = [](CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) -> CK_RV {
        return CKR_DEVICE_REMOVED;
    };
    // The token's code must reach the caller as it is and not be reported as an invalid signature.
    EXPECT_RV(CKR_DEVICE_REMOVED, VerifyOnToken(party.Sign(kContent, 0)));
}

TEST_F(Pkcs7, TrustedVerificationNeedsTheSignersIssuer)
{
    Use("fx1");
    const Party authority("Authority", {.key = "B"});
    const Party party("Signer", {.key = "C", .issuer = &authority});
    const auto verify = [&](const Bytes& message, const Bytes& trusted) {
        return pkcs7TrustedVerifyHW(Handle(), Ptr(message), Len(message), nullptr, 0, Ptr(trusted), Len(trusted), 0);
    };
    const Bytes message = party.Sign(kContent, 0);
    EXPECT_RV(CKR_OK, verify(message, authority.Certificate()));
    // This issuer has the right name but a different key, so a match of names alone must not be
    // enough.
    EXPECT_RV(CKR_VK_CERT_SIGNATURE_INVALID, verify(message, Party("Authority", {.key = "B"}).Certificate()));
    EXPECT_RV(CKR_SIGNATURE_INVALID, verify(Altered(message, kContent), authority.Certificate()));
    EXPECT_RV(CKR_ARGUMENTS_BAD, verify(party.Sign(kContent, PKCS7_NOCERTS), authority.Certificate()));
    // Bytes that are no message give CKR_FUNCTION_FAILED here, whereas the plain verification on
    // the token answers CKR_ATTRIBUTE_VALUE_INVALID.
    EXPECT_RV(CKR_FUNCTION_FAILED, verify(kContent, authority.Certificate()));
}

TEST_F(Pkcs7, VerificationErrorsGoToTheLogAlone)
{
    const Bytes message = Altered(Party("Signer").Sign(kContent, 0), kContent);
    const LogCapture log(LogLevel::Messages);
    testing::internal::CaptureStdout();
    // The result is checked after the capture has ended, because a failing expectation prints to
    // the standard output itself.
    const CK_RV result = Verify(message);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_RV(CKR_SIGNATURE_INVALID, result);
    EXPECT_THAT(log.Text(), HasSubstr("digest failure"));
}

TEST_F(Pkcs7, ParsingGivesWhatTheMessageHolds)
{
    const Party party("Signer");
    const Party cosigner("Cosigner");
    // Fields left out of a row are empty, so a failed parse must return neither certificate nor
    // content. Two signers are no failure: the content is returned, but no certificate, as there
    // is no single signer to name.
    const struct
    {
        Bytes message;
        CK_RV result;
        Bytes certificate;
        Bytes content;
    } cases[] = {
        {party.Sign(kContent, 0), CKR_OK, party.Certificate(), kContent},
        {party.Sign(kContent, PKCS7_DETACHED), CKR_OK, party.Certificate(), {}},
        {party.Sign(kContent, PKCS7_NOCERTS), CKR_OK, {}, kContent},
        {party.Sign(kContent, 0, &cosigner), CKR_OK, {}, kContent},
        {Hex("30 10 06 09 2A 86 48 86 F7 0D 01 07 01 A0 03 04 01 41"), CKR_FUNCTION_FAILED}, // plain data
        {Hex("30 0B 06 09 2A 86 48 86 F7 0D 01 07 02"), CKR_FUNCTION_FAILED},                // signed data in name only
        {kContent, CKR_FUNCTION_FAILED},
    };
    for (const auto& row : cases) {
        const Parsed parsed(row.message);
        EXPECT_RV(row.result, parsed.result);
        EXPECT_EQ(parsed.certificate.Get(), row.certificate);
        EXPECT_EQ(parsed.content.Get(), row.content);
        // The pointer must be null exactly when there is no content.
        EXPECT_EQ(parsed.content.data == nullptr, row.content.empty());
    }
}

TEST_F(Pkcs7, TheSignatureIsCopiedIfItFitsAndItsLengthIsNeverWritten)
{
    const Party party("Signer");
    const Party cosigner("Cosigner");
    // The room is passed by value and its address given to the call, so the comparison afterwards
    // would reveal a length written back. The signature buffer starts out as zeros, which makes
    // untouched bytes visible.
    const auto parse = [](const Bytes& message, CK_ULONG room, CK_RV result, const Bytes& expectedContent) {
        Allocated certificate;
        Allocated content;
        Bytes signature(room);
        EXPECT_RV(result, pkcs7ParseEx(Ptr(message), Len(message), &certificate.data, &certificate.length,
                                       &content.data, &content.length, signature.data(), &room));
        EXPECT_EQ(room, signature.size());
        EXPECT_EQ(content.Get(), expectedContent);
        return signature;
    };
    const Bytes message = party.Sign(kContent, 0);
    // The signature of 64 bytes is the last field of these messages. With room for 65 the final
    // byte stays zero; with 63 nothing is copied, yet the content is still returned.
    EXPECT_EQ(parse(message, 64, CKR_OK, kContent), ToBytes(ByteView(message).last(64)));
    EXPECT_EQ(parse(message, 65, CKR_OK, kContent), Concat({ByteView(message).last(64), Bytes(1)}));
    EXPECT_EQ(parse(message, 63, CKR_BUFFER_TOO_SMALL, kContent), Bytes(63));
    // Two signers fail here and yield no content, while pkcs7Parse accepts the same kind of
    // message.
    parse(party.Sign(kContent, 0, &cosigner), 64, CKR_FUNCTION_FAILED, {});
}

TEST_F(Pkcs7Threads, EachCallKeepsToItsOwnKeyDigestAndResult)
{
    Use("fx1");
    std::vector<std::jthread> threads;
    const TokenIdentity signers[] = {MakeIdentity("one"), MakeIdentity("two", kGostCurves[1].oid)};
    for (const TokenIdentity& signer : signers) {
        for (const CK_ULONG flags : {VK_PKCS7_DETACHED, VK_PKCS7_DATA_IS_HASH}) {
            // The content is built before the new thread joins the vector, so the four threads
            // start counting at 0, 1, 2 and 3 and sign different data. It is captured by value,
            // the signer by reference.
            threads.emplace_back([&signer, flags, content = Counting(40, static_cast<uint8_t>(threads.size()))] {
                // PKCS#11 keeps a running operation per session, so threads sharing one would
                // disturb each other's signatures and digests.
                const Session own;
                const Bytes data = flags == VK_PKCS7_DATA_IS_HASH ? GostHash(content) : content;
                for (int round = 0; round < 10; ++round) {
                    Allocated message;
                    ASSERT_RV(CKR_OK, pkcs7Sign(own, Ptr(data), Len(data), signer.certificateObject, &message.data,
                                                &message.length, 0, nullptr, 0, flags));
                    EXPECT_EQ(VerifiedContent(message.Get(), content), content);
                    // Even rounds pass all 40 bytes and must succeed; odd rounds pass 39 and must
                    // fail. Results that strayed between threads would therefore be noticed.
                    EXPECT_RV(round % 2 ? CKR_SIGNATURE_INVALID : CKR_OK,
                              pkcs7VerifyHW(own, message.data, message.length, Ptr(content), 40 - round % 2, 0));
                }
            });
        }
    }
    // Destroying a jthread waits for it. This has to happen here, because the signers are declared
    // after the vector and would otherwise be destroyed first, while the threads still refer to
    // them.
    threads.clear();
}

} // namespace
} // namespace vk::test
