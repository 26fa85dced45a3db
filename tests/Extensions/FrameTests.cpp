/*
 * Checks rules that hold across the module's functions rather than in one feature: which calls
 * need an initialised module, how bad arguments are refused, what is traced, and what happens to
 * the host's OpenSSL errors. The later tests feed in messages, requests and certificates with a
 * foreign algorithm or a flipped bit. Party supplies the genuine ones, and each test changes
 * copies of them before handing them to the module. Tests that work with a token start with Use;
 * the first one calls Initialize and Finalize itself, because the state of the module is its
 * subject.
 */
#include "Extensions/ExtensionTest.h"

#include <openssl/err.h>

namespace vk::test {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

using ExtensionFrame = ExtensionTest;

// One lambda runs before Initialize and again after Finalize, so a finalised module has to answer
// exactly like one that was never initialised. Verify and freeBuffer are the exceptions: they must
// succeed in both states.
TEST_F(ExtensionFrame, TokenCallsNeedAnInitialisedModule)
{
    const Party party("Signer");
    const Bytes message = party.Sign(Text("content"), 0);
    const auto expectNotInitialized = [&] {
        EXPECT_FAILS(CKR_CRYPTOKI_NOT_INITIALIZED, Sign(1, message));
        EXPECT_FAILS(CKR_CRYPTOKI_NOT_INITIALIZED, Request(1));
        EXPECT_FAILS(CKR_CRYPTOKI_NOT_INITIALIZED, Issue(party.Request(), 1));
        EXPECT_FAILS(CKR_CRYPTOKI_NOT_INITIALIZED,
                     Issue(Party("Applicant", {.key = "RSA"}).Request(), 1, {CKM_RSA_PKCS, 1}));
        EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, VerifyOnToken(message));
        EXPECT_RV(CKR_OK, Verify(message));
        EXPECT_RV(CKR_OK, freeBuffer(nullptr));
    };
    expectNotInitialized();
    Initialize();
    Finalize();
    expectNotInitialized();
}

TEST_F(ExtensionFrame, NullPointersAreBadArguments)
{
    // Nothing here initialises the module, so CKR_ARGUMENTS_BAD also shows that arguments are
    // checked before the module's state.
    CK_BYTE* in = Ptr("bytes");
    CK_BYTE* out = nullptr;
    CK_ULONG length = 0;
    CK_OBJECT_HANDLE object = 1;
    CK_MECHANISM gost = {CKM_GOSTR3410, nullptr, 0};
    CK_CHAR* names[] = {in, in};
    // 0x80000000 is one more than a signed 32-bit int can hold, and OpenSSL takes many lengths as
    // int, so such a length must be refused although its pointer is good.
    const CK_RV results[] = {
        pkcs7Sign(1, nullptr, 0, 1, &out, &length, 0, nullptr, 0, 0),
        pkcs7Sign(1, in, 5, 0, &out, &length, 0, nullptr, 0, 0),
        pkcs7Sign(1, in, 5, 1, &out, nullptr, 0, nullptr, 0, 0),
        pkcs7Sign(1, in, 0x80000000, 1, &out, &length, 0, nullptr, 0, 0),
        pkcs7SignEx(1, in, 5, in, 5, &out, &length, 0, nullptr, 0, 0),
        pkcs7SignEx(1, in, 5, in, 5, &out, nullptr, 1, nullptr, 0, 0),
        pkcs7Verify(nullptr, 5, nullptr, 0),
        pkcs7VerifyHW(1, nullptr, 5, nullptr, 0, 0),
        pkcs7TrustedVerifyHW(1, in, 5, nullptr, 0, nullptr, 5, 0),
        pkcs7Parse(in, 5, &out, nullptr, &out, &length),
        pkcs7Parse(in, 5, &out, &length, &out, nullptr),
        pkcs7ParseEx(in, 5, &out, &length, &out, &length, in, nullptr),
        getCertificateInfo(1, 1, &out, nullptr),
        getCertificateInfoEx(in, 5, &out, nullptr),
        getCertificateAttribute(in, 5, VK_X509_SUBJECT, &out, nullptr),
        certVerify(1, 1, nullptr, 0, nullptr, 0, nullptr, nullptr, 0),
        certVerify(1, 0, &object, 1, nullptr, 0, nullptr, nullptr, 0),
        checkCertSignature(1, nullptr, 5, in, 5),
        createCSR(1, 1, nullptr, 0, &out, &length, 0, nullptr, 0, nullptr, 0),
        createCSR(1, 1, names, 2, &out, nullptr, 0, nullptr, 0, nullptr, 0),
        createCSREx(1, 1, names, 2, &out, &length, 0, nullptr, 0, nullptr, 0, nullptr),
        createCSREx2(nullptr, 1, 1, names, 2, &out, &length, 0, nullptr, 0, nullptr, 0, &gost),
        verifyReq(nullptr, 5),
        verifyReqEx(1, 1, in, 5, nullptr),
        genCert(1, in, 5, 1, nullptr, nullptr, 0, 1, &out, &length),
        genCertEx(1, in, 5, 1, 0, in, nullptr, 0, 1, &out, nullptr, &gost),
    };
    // The loop variable has to be a reference: the position in the table is computed from its
    // address, which a copy would not share. Positions start at 0, so the fourth call is reported
    // as "call 3".
    for (const CK_RV& result : results)
        EXPECT_RV(CKR_ARGUMENTS_BAD, result) << "call " << &result - results;
    // Most of the calls were given the same pointer, so a single refused call that wrote to it
    // would show here.
    EXPECT_EQ(out, nullptr);
}

TEST_F(ExtensionFrame, TheHostsErrorQueueStaysAsItWas)
{
    const Bytes message = Altered(Party("Signer").Sign(Text("content"), 0));
    ERR_clear_error();
    // The doubled percent sign is a format escape and is stored as one. If the text were later put
    // back as a format instead of as data, the lone sign at its end would not survive.
    ERR_raise_data(ERR_LIB_USER, 1, "the host's 100%%");
    ERR_raise(ERR_LIB_SYS, ENOENT);
    const unsigned long first = ERR_peek_error();
    const unsigned long last = ERR_peek_last_error();

    EXPECT_RV(CKR_SIGNATURE_INVALID, Verify(message));
    const char* text = nullptr;
    // The entries are read oldest first: the first with its text, then the last, then nothing. The
    // failed verification must neither lose an entry of the host nor add one of its own.
    EXPECT_EQ(ERR_get_error_all(nullptr, nullptr, nullptr, &text, nullptr), first);
    EXPECT_STREQ(text, "the host's 100%");
    EXPECT_EQ(ERR_get_error(), last);
    EXPECT_EQ(ERR_get_error(), 0u);
}

TEST_F(ExtensionFrame, OnlyTheShortNamesAreTraced)
{
    Use("fx1");
    const LogCapture log(LogLevel::Arguments);
    // Two names for the same setting are called, yet ElementsAre allows exactly three lines for
    // the four calls, in this order. The long name must leave no line.
    vkPKCS11xUseHardwareHash(CK_FALSE);
    useHardwareHash(CK_FALSE);
    checkCertSignature(Handle(), nullptr, 0, nullptr, 0);
    certVerify(Handle(), 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0);
    EXPECT_THAT(log.Lines(),
                ElementsAre(AllOf(StartsWith("useHardwareHash\t"), HasSubstr("In: [ hardware = false;\t]")),
                            AllOf(StartsWith("checkCertSignature\t\t[CKR_ARGUMENTS_BAD"),
                                  HasSubstr("In: [ session = 0x00000001;\tcertToCheck = <hidden>;")),
                            AllOf(StartsWith("certVerify("), HasSubstr("In: [ session = 0x00000001;"))));
}

// The engine ends the process when it is given a digest of the wrong size.
TEST_F(ExtensionFrame, NoOtherDigestOrAlgorithmPassesForGost)
{
    Use("fx1");
    const Party party("Signer");
    // Without signed attributes the digest of the content itself is what the signature is checked
    // against, so a digest of another size would get as far as the engine.
    const Bytes signedMessage = party.Sign(Text("content"), PKCS7_NOATTR);
    const Bytes signedRequest = party.Request();
    // OBJ_new_nid(0) reserves nothing and returns the first unused number, so the loop also covers
    // objects that were registered at run time.
    for (int nid = 1, end = OBJ_new_nid(0); nid < end; ++nid) {
        ASN1_OBJECT* object = OBJ_nid2obj(nid);
        // The numbering has gaps, and some entries have no encoded identifier and so could not be
        // written into a message.
        if (!object || OBJ_length(object) == 0)
            continue;
        SCOPED_TRACE(OBJ_nid2sn(nid));
        // The type is compared, not the number, because several identifiers can lead to the same
        // digest.
        if (const EVP_MD* digest = EVP_get_digestbynid(nid); digest && EVP_MD_get_type(digest) != NID_id_GostR3411_94) {
            const OpenSSLWrapper message = Decoded(d2i_PKCS7, signedMessage);
            // The digest is named twice, in the message's list and in the signer's entry. Both are
            // changed so that they still agree with each other.
            sk_X509_ALGOR_value(message->d.sign->md_algs, 0)->algorithm = object;
            sk_PKCS7_SIGNER_INFO_value(message->d.sign->signer_info, 0)->digest_alg->algorithm = object;
            EXPECT_RV(CKR_SIGNATURE_INVALID, Verify(Encoded(i2d_PKCS7, message)));
            EXPECT_RV(CKR_SIGNATURE_INVALID, VerifyOnToken(Encoded(i2d_PKCS7, message)));
        }
        if (int hash = 0; OBJ_find_sigid_algs(nid, &hash, nullptr) && hash != NID_id_GostR3411_94) {
            const OpenSSLWrapper request = Decoded(d2i_X509_REQ, signedRequest);
            X509_ALGOR algorithm = {object, nullptr};
            // The algorithm is copied into the request, so the local structure may go out of
            // scope. The signature bits stay as they were.
            X509_REQ_set1_signature_algo(request.Get(), &algorithm);
            const Bytes encoded = Encoded(i2d_X509_REQ, request);
            EXPECT_RV(CKR_SIGNATURE_INVALID, verifyReq(Ptr(encoded), Len(encoded)));
        }
    }
}

TEST_F(ExtensionFrame, NoDamagedByteCrashesAndNoneInASignedPartPasses)
{
    Use("fx1");
    const Party party("Signer");
    const Bytes certificate = party.Certificate();
    const Bytes message = party.Sign(Text("content"), PKCS7_NOSMIMECAP);
    const Bytes request = party.Request();
    const auto damage = [](const Bytes& whole, const std::function<void(Bytes&)>& use) {
        for (size_t i = 0; i < whole.size(); ++i) {
            SCOPED_TRACE(i);
            Bytes damaged = whole;
            // The remainder is taken before the shift, so byte 0 loses or gains bit 0, byte 9 bit
            // 1 and byte 15 bit 7. An exclusive or with one bit always changes the byte.
            damaged[i] ^= 1 << i % 8;
            use(damaged);
        }
    };
    damage(certificate, [&](Bytes& damaged) {
        Allocated text;
        // The result is ignored on purpose: a damaged certificate may still be readable, and the
        // call just has to return.
        getCertificateInfoEx(damaged.data(), Len(damaged), &text.data, &text.length);
        EXPECT_NE(CheckSignature(damaged, certificate), CKR_OK);
    });
    // Some bytes of a message lie outside what the signature covers, so a damaged message may
    // still pass. What is required is that token and software agree.
    damage(message, [&](Bytes& damaged) { EXPECT_EQ(VerifyOnToken(damaged) == CKR_OK, Verify(damaged) == CKR_OK); });
    damage(request, [](Bytes& damaged) {
        if (verifyReq(damaged.data(), Len(damaged)) == CKR_OK) {
            EXPECT_TRUE(RequestVerifies(damaged));
        }
    });
}

} // namespace
} // namespace vk::test
