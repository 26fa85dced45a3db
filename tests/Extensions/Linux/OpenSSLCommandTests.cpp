// The openssl command as the other party, in both directions.
#include "Extensions/ExtensionTest.h"

#include <filesystem>
#include <fstream>

namespace vk::test {
namespace {

using testing::HasSubstr;

// One bare line feed and one carriage return with line feed, so that a conversion of line ends in
// either direction would change the content.
const Bytes kContent = Text("Pay the bearer\non demand\r\n");

// Loads the gost engine and makes it the default for all it offers. The section for names can stay
// empty, because the subject is given on the command line.
constexpr std::string_view kConfiguration = R"(openssl_conf = main
[main]
engines = engines
[engines]
gost = gost
[gost]
default_algorithms = ALL
[req]
distinguished_name = name
[name]
)";

// Gives each test a temporary folder through which it exchanges files with the command by plain
// name.
class OpenSSLCommand : public ExtensionTest
{
public:
    OpenSSLCommand()
    {
        // mkdtemp replaces the six X in place, so it needs a writable buffer rather than a
        // literal.
        std::string pattern = std::filesystem::temp_directory_path() / "vkpkcs11-XXXXXX";
        m_Folder = mkdtemp(pattern.data());
        Write("openssl.cnf", AsBytes(kConfiguration));
        Write("content", kContent);
    }
    ~OpenSSLCommand() override { std::filesystem::remove_all(m_Folder); }

    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a command reads it. An existing file is replaced, which lets the tests reuse names.
    void Write(const char* name, ByteView bytes) const { std::ofstream(m_Folder / name) << AsText(bytes); }

    Bytes Read(const char* name) const
    {
        // A file that does not exist reads as empty bytes.
        std::ifstream file(m_Folder / name);
        return {std::istreambuf_iterator<char>(file), {}};
    }

    // What the command prints. It must succeed.
    std::string Run(const std::string& arguments) const
    {
        // The command runs inside the folder so that relative names work. Both output streams go
        // to a file, because std::system hands back nothing but the status.
        const std::string command =
            "cd '" + m_Folder.string() + "' && OPENSSL_CONF=openssl.cnf openssl " + arguments + " >output 2>&1";
        const int status = std::system(command.c_str());
        const std::string output(AsText(Read("output")));
        EXPECT_EQ(status, 0) << arguments << '\n' << output;
        return output;
    }

    // Leaves certificate.pem in the folder; the message checks of the GOST test name it as their
    // trusted certificate and so must come after this call.
    void ExpectAccepted(const Bytes& request, const Bytes& certificate) const
    {
        Write("request", request);
        Write("certificate", certificate);
        EXPECT_THAT(Run("req -inform DER -in request -verify -noout"), HasSubstr("verify OK"));
        Run("x509 -inform DER -in certificate -out certificate.pem");
        // The certificate vouches for itself here. Without -check_ss_sig openssl would take a
        // trusted self-signed certificate without checking its signature.
        Run("verify -check_ss_sig -CAfile certificate.pem certificate.pem");
    }

private:
    std::filesystem::path m_Folder;
};

TEST_F(OpenSSLCommand, AcceptsOurGostRequestsCertificatesAndMessages)
{
    Use("fx1");
    for (const GostCurve& curve : kGostCurves) {
        SCOPED_TRACE(curve.name);
        const TokenIdentity signer = MakeIdentity(curve.name, curve.oid);
        ExpectAccepted(Request(signer.publicKey), signer.certificate);

        const std::string verify = "cms -verify -binary -inform DER -in message -CAfile certificate.pem -out verified";
        Write("message", Sign(signer.certificateObject, kContent));
        Run(verify);
        EXPECT_EQ(Read("verified"), kContent);
        Write("message", Sign(signer.certificateObject, GostHash(kContent), VK_PKCS7_DATA_IS_HASH));
        // A message made from a hash holds no content, so the command has to be given the file.
        Run(verify + " -content content");
    }
}

TEST_F(OpenSSLCommand, AcceptsOurRsaRequestsAndCertificates)
{
    Use("quarn");
    const KeyHandles keys = MakeRsaKeys("holder");
    for (const RsaAlgorithm& algorithm : kRsaAlgorithms) {
        SCOPED_TRACE(algorithm.mechanism);
        const Bytes request = Request(keys.publicKey, {algorithm.mechanism});
        // The certificate is issued with the private key that belongs to the request, so it is
        // self-signed, as ExpectAccepted needs.
        ExpectAccepted(request, Issue(request, keys.privateKey, {algorithm.mechanism, keys.publicKey}));
    }
}

TEST_F(OpenSSLCommand, ItsOwnAreAcceptedUntilTamperedWith)
{
    Use("fx1");
    for (const std::string key : {"A", "B", "C", "XA", "XB", "RSA"}) {
        SCOPED_TRACE(key);
        const bool gost = key != "RSA";
        // -nodes leaves the key unencrypted; otherwise the command would ask for a passphrase.
        Run("req -new -nodes -subj /CN=Signer -keyout key -outform DER -out request -newkey " +
            (gost ? "gost2001 -pkeyopt paramset:" + key : "rsa:1024"));
        Run("x509 -req -inform DER -in request -key key -outform DER -out certificate");
        const Bytes request = Read("request");
        const Bytes certificate = Read("certificate");
        EXPECT_RV(CKR_OK, verifyReq(Ptr(request), Len(request)));
        EXPECT_RV(CKR_SIGNATURE_INVALID, verifyReq(Ptr(Altered(request)), Len(request)));
        // The checks on the token are made for GOST keys alone; RSA messages go through the
        // software check.
        if (gost) {
            EXPECT_RV(CKR_OK, CheckSignature(certificate, certificate));
            EXPECT_RV(CKR_VK_CERT_SIGNATURE_INVALID, CheckSignature(Altered(certificate), certificate));
        }

        // A streamed message has indefinite lengths, and its content comes in pieces.
        for (const std::string form : {"", "-noattr", "-stream"}) {
            SCOPED_TRACE(form);
            Run("cms -sign -binary -nodetach -in content -signer certificate -inkey key -outform DER -out message " +
                form);
            const Bytes message = Read("message");
            EXPECT_RV(CKR_OK, Verify(message));
            EXPECT_RV(CKR_SIGNATURE_INVALID, Verify(Altered(message, kContent)));
            if (gost) {
                EXPECT_RV(CKR_OK, VerifyOnToken(message));
                EXPECT_RV(CKR_SIGNATURE_INVALID, VerifyOnToken(Altered(message, kContent)));
            }

            Allocated signer;
            Allocated content;
            EXPECT_RV(CKR_OK, pkcs7Parse(Ptr(message), Len(message), &signer.data, &signer.length, &content.data,
                                         &content.length));
            EXPECT_EQ(signer.Get(), certificate);
            // Whatever the form, parsing must return the content in one piece and the certificate
            // byte for byte as the command wrote it.
            EXPECT_EQ(content.Get(), kContent);
        }
    }
}

} // namespace
} // namespace vk::test
