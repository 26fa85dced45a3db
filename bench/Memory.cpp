// Multi-part operations must not keep what passes through them.
#include "Bench.h"

#include <cstdio>
#include <fstream>

namespace vk::bench {
namespace {

// Streams data through digests, ciphers and MACs and reports how far the memory of the process
// grows. Each public method of Stream hands Measure an init, an update and a final call, and
// Measure repeats the update on the same buffers. ReportMemory initialises the module before it
// builds the Stream, whose session needs it.
constexpr double kAllowedMiB = 8;

// One of the sizes in /proc/self/status.
double ProcessMiB(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    for (std::string word; status >> word;) {
        // Words are split at blanks, so the field is given with its colon. "VmRSS: 20480 kB"
        // yields 20. A value that is no number ends the loop too, and leads to the throw.
        if (double kibibytes = 0; word == field && status >> kibibytes)
            return kibibytes / kKiB;
    }
    throw std::runtime_error("The system does not tell " + std::string(field));
}

class Stream
{
public:
    explicit Stream(size_t mebibytes) : m_Pieces(mebibytes) {}

    void Digest(const char* name, const Mechanism& mechanism)
    {
        Measure(
            name, [&] { return C_DigestInit(session, mechanism.Get()); },
            [&] { return C_DigestUpdate(session, m_In.data(), kMiB); }, C_DigestFinal);
    }

    void Encrypt(const char* name, const Mechanism& mechanism, CK_OBJECT_HANDLE key)
    {
        // This goes in as the room for output and comes back as the bytes written. All updates
        // share it, and it stays at 1 MiB while each piece gives as much as it takes.
        CK_ULONG length = kMiB;
        Measure(
            name, [&] { return C_EncryptInit(session, mechanism.Get(), key); },
            [&] { return C_EncryptUpdate(session, m_In.data(), kMiB, m_Out.data(), &length); }, C_EncryptFinal);
    }

    void Sign(const char* name, const Mechanism& mechanism, CK_OBJECT_HANDLE key)
    {
        Measure(
            name, [&] { return C_SignInit(session, mechanism.Get(), key); },
            [&] { return C_SignUpdate(session, m_In.data(), kMiB); }, C_SignFinal);
    }

    const Session session;

private:
    // The peak is the whole process's so far, so the figure errs only upwards.
    void Measure(const char* name, const auto& init, const auto& update, const auto& final)
    {
        // Read before init, so that whatever the operation allocates at its start counts as
        // growth.
        const double before = ProcessMiB("VmRSS:");
        Check(init(), name);
        for (size_t piece = 0; piece < m_Pieces; ++piece)
            Check(update(), name);
        CK_ULONG length = kMiB;
        Check(final(session, m_Out.data(), &length), name);

        // With 30 MiB resident before and a peak of 33, the row shows 3.0 MiB and is met. A peak
        // left by an earlier row is included.
        const double growth = ProcessMiB("VmHWM:") - before;
        std::printf("| %s | %.1f MiB | under %g MiB | %s |\n", name, growth, kAllowedMiB,
                    growth < kAllowedMiB ? "met" : "**missed**");
    }

    const size_t m_Pieces;
    // Both buffers are filled here, so their pages are resident before the first reading and don't
    // count as growth.
    Bytes m_In = Bytes(kMiB, 1);
    Bytes m_Out = Bytes(kMiB, 1);
};

} // namespace

void ReportMemory(size_t mebibytes)
{
    // Declared before the stream and so destroyed after it: the session goes before C_Finalize.
    const ModuleWithCard module(ReadyCard("store"));
    Stream stream(mebibytes);
    const CK_OBJECT_HANDLE aes = CreateKey(stream.session, CKK_AES);
    const CK_OBJECT_HANDLE gost = CreateKey(stream.session, CKK_GOST28147);

    std::printf("| %zu MiB through | More memory | Target | |\n|---|--:|---|---|\n", mebibytes);
    stream.Digest("SHA-256", CKM_SHA256);
    stream.Encrypt("AES-256-CBC", {CKM_AES_CBC, Bytes(16)}, aes);
    stream.Encrypt("GOST 28147-89 CFB", {CKM_GOST28147, Bytes(8)}, gost);
    stream.Sign("HMAC-SHA-256", CKM_SHA256_HMAC, CreateKey(stream.session, CKK_GENERIC_SECRET));
    stream.Sign("AES CBC-MAC", CKM_AES_MAC, aes);
    stream.Sign("GOST 28147-89 MAC", CKM_GOST28147_MAC, gost);
    std::puts("");
}

} // namespace vk::bench
