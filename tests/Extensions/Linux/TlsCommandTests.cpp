// Our two roles against the openssl command, over loopback. Whoever listens lets the system choose the port.
#include "../TlsTest.h"

#include "Tools/ByteReader.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace vk::test::tls {
namespace {

// Turns the negative result of a system call into an exception. It has to wrap the call directly,
// because a call in between could overwrite errno.
int Checked(int result)
{
    if (result < 0)
        throw std::system_error(errno, std::generic_category());
    return result;
}

// Owns one descriptor and closes it. Copying is disabled because a second owner would close the
// same number again; Accept can still return a Socket, since a temporary is built straight in its
// destination.
class Socket
{
public:
    // SOCK_CLOEXEC keeps the test's sockets out of the openssl process that Command starts. An
    // inherited copy would hold a connection open after the test had closed its own.
    explicit Socket(int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) : m_Descriptor(Checked(descriptor))
    {
        // Only so that a test that fails does not hang.
        const timeval patience = {60, 0};
        Checked(setsockopt(m_Descriptor, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience));
    }
    ~Socket() { close(m_Descriptor); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void Connect(int port) const
    {
        const sockaddr_in address = Loopback(port);
        Checked(connect(m_Descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    }

    // Returns the port.
    int Listen() const
    {
        // Port 0 asks the system for a free one. getsockname then overwrites the address with the
        // port really bound, in network byte order.
        sockaddr_in address = Loopback(0);
        socklen_t size = sizeof address;
        Checked(bind(m_Descriptor, reinterpret_cast<sockaddr*>(&address), size));
        Checked(listen(m_Descriptor, 1));
        Checked(getsockname(m_Descriptor, reinterpret_cast<sockaddr*>(&address), &size));
        return ntohs(address.sin_port);
    }

    Socket Accept() const { return Socket(accept4(m_Descriptor, nullptr, nullptr, SOCK_CLOEXEC)); }

    void Write(ByteView bytes) const
    {
        // MSG_NOSIGNAL turns writing to a closed connection into an error that Checked throws; the
        // signal sent otherwise would end the test process.
        Checked(static_cast<int>(send(m_Descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL)));
    }

    Bytes Read(size_t size) const
    {
        Bytes bytes(size);
        // MSG_WAITALL waits for the full size, so a shorter result means the end of the stream,
        // the timeout or an error.
        if (recv(m_Descriptor, bytes.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size))
            throw std::runtime_error("the other end has stopped talking");
        return bytes;
    }

    Bytes ReadRecord() const
    {
        const Bytes header = Read(5);
        // A TLS record starts with one byte of type, two of version and two of length. With a
        // header of 16 03 01 00 2A the length is 42, so 47 bytes are returned.
        return Concat({header, Read(ByteReader(header, CKR_GENERAL_ERROR).Skip(3).ReadBigEndian16())});
    }

private:
    static sockaddr_in Loopback(int port)
    {
        return {AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
    }

    const int m_Descriptor;
};

// A running `openssl` whose input and output are ours.
class Command
{
public:
    // exec makes openssl take the place of the shell, so the process that the destructor kills is
    // openssl itself.
    explicit Command(const std::string& arguments)
        : m_Line("exec openssl " + arguments + " -engine gost -tls1 -cipher aGOST:@SECLEVEL=0 2>&1"), console(Start())
    {
    }
    ~Command()
    {
        kill(m_Process, SIGKILL);
        // Collects the killed process, which would otherwise remain as a zombie.
        waitpid(m_Process, nullptr, 0);
    }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Skips to the next line that begins so, and returns the rest of it.
    std::string Await(const std::string& start)
    {
        std::string line;
        while (!line.starts_with(start)) {
            line.clear();
            // Reads one byte at a time so that nothing beyond the line end is taken from the
            // socket; later reads still find it. If openssl exits first, Read throws and the wait
            // ends.
            for (char letter = 0; (letter = static_cast<char>(console.Read(1).front())) != '\n';)
                line += letter;
            m_Transcript += line + '\n';
        }
        return line.substr(start.size());
    }

    const std::string& Transcript() const { return m_Transcript; }

private:
    int Start()
    {
        int ends[2];
        Checked(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        m_Process = Checked(fork());
        if (m_Process == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // One end of the pair serves as both input and output. The duplicates do not inherit
            // the close-on-exec flag, so they survive execl while the originals are closed.
            dup2(ends[1], STDIN_FILENO);
            dup2(ends[1], STDOUT_FILENO);
            execl("/bin/sh", "sh", "-c", m_Line.c_str(), nullptr);
            // Leaves without running the exit handlers and flushing the buffers that were copied
            // from the test process.
            _exit(127);
        }
        // With this copy open, reading would not see the end of the stream when openssl exits.
        close(ends[1]);
        return ends[0];
    }

    const std::string m_Line;
    std::string m_Transcript;
    pid_t m_Process = 0;

public:
    // Must stay the last member: Start reads m_Line and sets m_Process, and members are
    // initialised in the order of declaration. Placed earlier, it would use a line not yet built,
    // and the process number would be reset to 0 afterwards.
    const Socket console;
};

// The parameter says whether the client presents a certificate.
class TlsCommandTest : public TlsTest, public testing::WithParamInterface<bool>
{
public:
    TlsCommandTest()
    {
        // mkstemp also opens the file, but just the name is needed here.
        close(Checked(mkstemp(m_File.data())));
        const OpenSSLWrapper file(BIO_new_file(m_File.c_str(), "w"));
        PEM_write_bio_X509(file.Get(), other.certificate.Get());
        PEM_write_bio_PrivateKey(file.Get(), other.key.Get(), nullptr, nullptr, 0, nullptr, nullptr);
    }
    ~TlsCommandTest() override { unlink(m_File.c_str()); }

    std::string IdentityOption() const { return " -cert '" + m_File + "'"; }

    static void Converse(Connection& ours, const Socket& wire, Command& command)
    {
        Reply reply = ours.Step();
        // The write in the loop header runs before the condition is tested again, so the flight
        // that comes with the final result is sent too. A server's first step has nothing to send,
        // and writing no bytes is harmless.
        for (wire.Write(reply.bytes); reply.result == CKR_VK_TLS_WANT_READ; wire.Write(reply.bytes))
            reply = ours.Step(wire.ReadRecord());
        ASSERT_RV(CKR_OK, reply.result);

        wire.Write(ours.Encode(Text("from the token: hello\n")).bytes);
        EXPECT_EQ(command.Await("from the token: "), "hello");

        command.console.Write(Text("hello to the token\n"));
        // A record can decode successfully without yielding data, so reading goes on until there
        // is some or an error.
        do
            reply = ours.Decode(wire.ReadRecord());
        while (reply.result == CKR_OK && reply.bytes.empty());
        EXPECT_EQ(reply.bytes, Text("hello to the token\n"));
    }

private:
    std::string m_File = std::filesystem::temp_directory_path() / "vk-tls-XXXXXX";
};

TEST_P(TlsCommandTest, OurClientTalksToItsServer)
{
    // The capital -Verify makes the server insist on a client certificate.
    Command server("s_server -accept 127.0.0.1:0" + IdentityOption() + (GetParam() ? " -Verify 1" : ""));
    const Socket wire;
    wire.Connect(std::stoi(server.Await("ACCEPT 127.0.0.1:")));

    Connection ours(own, kClient);
    Converse(ours, wire, server);
    EXPECT_EQ(ours.PeerCertificate().bytes, other.Der());
    EXPECT_EQ(server.Transcript().find("Client certificate") != std::string::npos, GetParam()) << server.Transcript();
    EXPECT_THAT(server.Transcript(), testing::HasSubstr("CIPHER is GOST2001-GOST89-GOST89"));
}

TEST_P(TlsCommandTest, OurServerTalksToItsClient)
{
    const Socket listener;
    // Listen runs while the argument is being built, so the port is open before the client starts,
    // and its connection waits in the queue until Accept.
    Command client("s_client -quiet -connect 127.0.0.1:" + std::to_string(listener.Listen()) +
                   (GetParam() ? IdentityOption() : ""));

    Connection ours(own, kServer);
    Converse(ours, listener.Accept(), client);
    EXPECT_EQ(ours.PeerCertificate().bytes, GetParam() ? other.Der() : Bytes());
}

INSTANTIATE_TEST_SUITE_P(, TlsCommandTest, testing::Bool(), [](const auto& test) {
    return test.param ? "WithClientCertificate" : "WithoutClientCertificate";
});

} // namespace
} // namespace vk::test::tls
