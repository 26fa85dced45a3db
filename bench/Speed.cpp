// The module's calls, each beside what it is measured against.
#include "Bench.h"

#include "Tools/OpenSSLWrappers.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

namespace vk::bench {
namespace {

using benchmark::State;

// Times calls of the module and their counterparts, mostly bare OpenSSL, and judges each pair
// against a target. The benchmark functions run their work through Repeat, which makes a rate of
// it. BestRates keeps the best rate under the name of the benchmark, and ReportSpeed looks up both
// names of each row in kComparisons for PrintRow. These names are the only link between
// registration and table, so a benchmark that is renamed has to be renamed in both places.
// ReportSpeed also holds the module initialised while the benchmarks run, as their sessions need
// it.
constexpr size_t kMessage = 64;
constexpr size_t kPiece = 64 * kKiB;

// OpenSSL reports some failures as 0 and others as negative numbers, so only 1 passes.
void CheckOpenSSL(int result)
{
    if (result != 1)
        throw std::runtime_error("OpenSSL failed");
}

// Runs the work once per iteration and counts it as one item, whatever its size in bytes. Setup
// done before this call isn't timed. BestRates reads the items_per_second that results, so a
// benchmark that bypasses Repeat would make it throw.
void Repeat(State& state, const auto& work)
{
    for ([[maybe_unused]] const auto iteration : state)
        work();
    state.SetItemsProcessed(state.iterations());
}

// One digest is started outside the loop and stays open, so just the updates are timed.
// BareDigestPieces does the same with OpenSSL.
void DigestPieces(State& state)
{
    const Session session;
    Bytes in(kMiB);
    Check(C_DigestInit(session, Mechanism(CKM_SHA256).Get()), "C_DigestInit");
    Repeat(state, [&] { Check(C_DigestUpdate(session, in.data(), kMiB), "C_DigestUpdate"); });
}

void BareDigestPieces(State& state)
{
    const OpenSSLWrapper context(EVP_MD_CTX_new());
    const Bytes in(kMiB);
    CheckOpenSSL(EVP_DigestInit_ex(context.Get(), EVP_sha256(), nullptr));
    Repeat(state, [&] { CheckOpenSSL(EVP_DigestUpdate(context.Get(), in.data(), kMiB)); });
}

// Measures one long encryption: key, IV and init are set up once, and each iteration continues
// where the last one stopped.
void EncryptPieces(State& state, const Mechanism& mechanism, CK_KEY_TYPE keyType)
{
    const Session session;
    Bytes in(kPiece), out(kPiece);
    Check(C_EncryptInit(session, mechanism.Get(), CreateKey(session, keyType)), "C_EncryptInit");
    Repeat(state, [&] {
        // Set anew for each call, since the module overwrites it with the number of bytes written.
        CK_ULONG length = kPiece;
        Check(C_EncryptUpdate(session, in.data(), kPiece, out.data(), &length), "C_EncryptUpdate");
    });
}

void BareEncryptPieces(State& state, const char* cipher)
{
    const OpenSSLWrapper context(EVP_CIPHER_CTX_new());
    // The key has the bytes that CreateKey gives the module, so both sides do the same work. The
    // cipher takes only as much of the IV as it needs: 16 bytes for AES, 8 for GOST.
    Bytes key(32, 0x5A), iv(16), in(kPiece), out(kPiece);
    // A name that OpenSSL doesn't know gives a null cipher. Init then fails on the fresh context,
    // and the check throws before anything is timed.
    CheckOpenSSL(EVP_EncryptInit_ex(context.Get(), EVP_get_cipherbyname(cipher), nullptr, key.data(), iv.data()));
    Repeat(state, [&] {
        int length = 0;
        CheckOpenSSL(EVP_EncryptUpdate(context.Get(), out.data(), &length, in.data(), kPiece));
    });
}

// Updates of a MAC return no output, so there is no length to reset. The MAC is never finished
// here, nor in BareGostMacPieces.
void GostMacPieces(State& state)
{
    const Session session;
    Bytes in(kPiece);
    Check(C_SignInit(session, Mechanism(CKM_GOST28147_MAC).Get(), CreateKey(session, CKK_GOST28147)), "C_SignInit");
    Repeat(state, [&] { Check(C_SignUpdate(session, in.data(), kPiece), "C_SignUpdate"); });
}

void BareGostMacPieces(State& state)
{
    const Bytes value(32, 0x5A), in(kPiece);
    const OpenSSLWrapper key(EVP_PKEY_new_mac_key(NID_id_Gost28147_89_MAC, nullptr, value.data(), 32));
    const OpenSSLWrapper context(EVP_MD_CTX_new());
    CheckOpenSSL(EVP_DigestSignInit(context.Get(), nullptr, EVP_get_digestbyname("gost-mac"), nullptr, key.Get()));
    Repeat(state, [&] { CheckOpenSSL(EVP_DigestSignUpdate(context.Get(), in.data(), kPiece)); });
}

// Holds the thread to the processor after the one that the thread before took, for its scope: the repetitions of a
// row with threads then meet every processor, and the best of them is not one that the scheduler left beside a busy
// neighbour.
class NextProcessor
{
public:
    NextProcessor()
    {
        // Shared by all threads and all runs, hence atomic: each thread draws a different number.
        // On 8 processors the numbers 7 and 8 lead to processors 7 and 0.
        static std::atomic<unsigned> next = 0;
        sched_getaffinity(0, sizeof m_Before, &m_Before);
        cpu_set_t only;
        CPU_ZERO(&only);
        // hardware_concurrency may return 0 when it can't tell. The maximum keeps the remainder
        // from dividing by zero.
        CPU_SET(next++ % std::max(1U, std::thread::hardware_concurrency()), &only);
        sched_setaffinity(0, sizeof only, &only); // where it is refused, the thread runs where it is
    }
    // Without this the thread would stay on one processor for later benchmarks, and threads that
    // it starts would inherit the restriction.
    ~NextProcessor() { sched_setaffinity(0, sizeof m_Before, &m_Before); }
    NextProcessor(const NextProcessor&) = delete;
    NextProcessor& operator=(const NextProcessor&) = delete;

private:
    cpu_set_t m_Before;
};

// Registered both alone and with threads. Each thread opens its own session, because a session
// holds just one digest at a time.
void DigestMessage(State& state)
{
    const NextProcessor processor;
    const Session session;
    CK_MECHANISM mechanism{CKM_SHA256};
    CK_BYTE in[kMessage] = {}, out[32];
    Repeat(state, [&] {
        CK_ULONG length = sizeof out;
        Check(C_DigestInit(session, &mechanism), "C_DigestInit");
        // This also ends the operation, which lets the next iteration call C_DigestInit on the
        // same session.
        Check(C_Digest(session, in, sizeof in, out, &length), "C_Digest");
    });
}

// OpenSSL at its best: the context is reused, and the algorithm is not looked up again.
void BareDigestMessage(State& state)
{
    const OpenSSLWrapper context(EVP_MD_CTX_new());
    uint8_t in[kMessage] = {}, out[32];
    CheckOpenSSL(EVP_DigestInit_ex2(context.Get(), EVP_sha256(), nullptr));
    Repeat(state, [&] {
        CheckOpenSSL(EVP_DigestInit_ex2(context.Get(), nullptr, nullptr));
        CheckOpenSSL(EVP_DigestUpdate(context.Get(), in, sizeof in));
        CheckOpenSSL(EVP_DigestFinal_ex(context.Get(), out, nullptr));
    });
}

// The key is created once, outside the loop, but C_SignInit takes it up again for each message.
// BareMacMessage likewise passes its key to every EVP_MAC_init.
void MacMessage(State& state)
{
    const Session session;
    const CK_OBJECT_HANDLE key = CreateKey(session, CKK_GENERIC_SECRET);
    CK_MECHANISM mechanism{CKM_SHA256_HMAC};
    CK_BYTE in[kMessage] = {}, out[32];
    Repeat(state, [&] {
        CK_ULONG length = sizeof out;
        Check(C_SignInit(session, &mechanism, key), "C_SignInit");
        Check(C_Sign(session, in, sizeof in, out, &length), "C_Sign");
    });
}

// A MAC of one message with its key, on a context that is reused.
void BareMacMessage(State& state)
{
    const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_new(mac.get()),
                                                                            EVP_MAC_CTX_free);
    if (!context)
        throw std::runtime_error("OpenSSL has no HMAC");
    // An array and not a literal, as the OpenSSL function takes a pointer to non-const characters.
    // The parameter refers to this text without copying it, and the size 0 makes OpenSSL measure
    // the string.
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_END};
    const Bytes key(32, 0x5A);
    uint8_t in[kMessage] = {}, out[32];
    CheckOpenSSL(EVP_MAC_CTX_set_params(context.get(), parameters));
    Repeat(state, [&] {
        size_t length = 0;
        CheckOpenSSL(EVP_MAC_init(context.get(), key.data(), key.size(), nullptr));
        CheckOpenSSL(EVP_MAC_update(context.get(), in, sizeof in));
        CheckOpenSSL(EVP_MAC_final(context.get(), out, &length, sizeof out));
    });
}

void EncryptBlock(State& state)
{
    const Session session;
    const CK_OBJECT_HANDLE key = CreateKey(session, CKK_AES);
    // Built outside the loop, so that its construction isn't timed.
    const Mechanism mechanism(CKM_AES_CBC, Bytes(16));
    CK_BYTE in[16] = {}, out[16];
    Repeat(state, [&] {
        CK_ULONG length = sizeof out;
        Check(C_EncryptInit(session, mechanism.Get(), key), "C_EncryptInit");
        Check(C_Encrypt(session, in, sizeof in, out, &length), "C_Encrypt");
    });
}

// One block with its key and IV, on a context that keeps its cipher.
void BareEncryptBlock(State& state)
{
    const OpenSSLWrapper context(EVP_CIPHER_CTX_new());
    const Bytes key(32, 0x5A), iv(16);
    // EVP_EncryptUpdate may write up to a block less one byte beyond the input length, here 16 +
    // 15 = 31 bytes.
    uint8_t in[16] = {}, out[32];
    CheckOpenSSL(EVP_EncryptInit_ex2(context.Get(), EVP_aes_256_cbc(), nullptr, nullptr, nullptr));
    Repeat(state, [&] {
        int length = 0;
        CheckOpenSSL(EVP_EncryptInit_ex2(context.Get(), nullptr, key.data(), iv.data(), nullptr));
        // CKM_AES_CBC doesn't pad. With padding on, OpenSSL would add a second block of 16 bytes
        // and do more work than the module.
        CheckOpenSSL(EVP_CIPHER_CTX_set_padding(context.Get(), 0));
        CheckOpenSSL(EVP_EncryptUpdate(context.Get(), out, &length, in, sizeof in));
        CheckOpenSSL(EVP_EncryptFinal_ex(context.Get(), out + length, &length));
    });
}

void SessionInfo(State& state)
{
    const Session session;
    CK_SESSION_INFO info;
    Repeat(state, [&] { Check(C_GetSessionInfo(session, &info), "C_GetSessionInfo"); });
}

// Searches among `objects` session objects, for one or for all, and takes the handles one by one.
void Search(State& state, size_t objects, bool all)
{
    // The objects below have CKA_TOKEN false, so they belong to this session and don't pile up
    // from one run to the next.
    const Session session;
    const Template data{{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, false}, {CKA_PRIVATE, false}};
    for (size_t index = 0; index < objects; ++index)
        session.Create(data.With({{CKA_LABEL, std::to_string(index)}}));

    // The labels run from "0" to objects - 1, so "500" matches exactly one of them in both sizes
    // used. The other pattern has no label and matches them all.
    const Template pattern = all ? data : data.With({{CKA_LABEL, "500"}});
    Repeat(state, [&] {
        Check(C_FindObjectsInit(session, pattern.Data(), pattern.Count()), "C_FindObjectsInit");
        size_t found = 0;
        // The count starts at 1 just to enter the loop, and the search is over when a call returns
        // 0. One match therefore costs two calls of C_FindObjects, and 1,000 matches cost 1,001.
        for (CK_ULONG count = 1; count != 0; found += count) {
            CK_OBJECT_HANDLE handle;
            Check(C_FindObjects(session, &handle, 1, &count), "C_FindObjects");
        }
        Check(C_FindObjectsFinal(session), "C_FindObjectsFinal");
        // A fast search with a wrong result must not pass for a good figure.
        if (found != (all ? objects : 1))
            throw std::runtime_error("The search found the wrong objects");
    });
}

BENCHMARK(DigestPieces);
BENCHMARK(BareDigestPieces);
// The second argument becomes part of the name, here "EncryptPieces/Aes", which is how
// kComparisons refers to it.
BENCHMARK_CAPTURE(EncryptPieces, Aes, Mechanism(CKM_AES_CBC, Bytes(16)), CKK_AES);
BENCHMARK_CAPTURE(BareEncryptPieces, Aes, "aes-256-cbc");
BENCHMARK_CAPTURE(EncryptPieces, Gost, Mechanism(CKM_GOST28147, Bytes(8)), CKK_GOST28147);
BENCHMARK_CAPTURE(BareEncryptPieces, Gost, "gost89");
BENCHMARK(GostMacPieces);
BENCHMARK(BareGostMacPieces);
// This registration goes by processor time and keeps the plain name. The later one of the same
// function gets "/real_time/threads:1" and "/real_time/threads:4" added, so the results don't
// overwrite each other.
BENCHMARK(DigestMessage);
BENCHMARK(BareDigestMessage);
// Threads that wait for each other use no processor time, so these go by the clock.
BENCHMARK(DigestMessage)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(MacMessage);
BENCHMARK(BareMacMessage);
BENCHMARK(EncryptBlock);
BENCHMARK(BareEncryptBlock);
BENCHMARK(SessionInfo);
BENCHMARK_CAPTURE(Search, OneOf1000, 1'000, false);
BENCHMARK_CAPTURE(Search, OneOf10000, 10'000, false);
BENCHMARK_CAPTURE(Search, AllOf1000, 1'000, true);
BENCHMARK_CAPTURE(Search, AllOf10000, 10'000, true);

// Decides which way PrintRow divides and on which side of the factor the target lies.
enum class Goal
{
    SpeedAtLeast,
    CostAtMost,
};

// One row of the table. The fields benchmark and baseline are keys into BestRates::perSecond,
// while work and against are only printed. Rows that leave out pieceSize get 0.
struct Comparison
{
    const char* work;
    const char* benchmark;
    const char* against;
    const char* baseline;
    Goal goal;
    double factor;
    size_t pieceSize; // 0 shows the time of one call in place of a throughput
};

// clang-format off
constexpr Comparison kComparisons[] = {
    {"SHA-256 in 1 MiB pieces", "DigestPieces",
     "bare EVP", "BareDigestPieces", Goal::SpeedAtLeast, 0.98, kMiB},
    {"AES-256-CBC in 64 KiB pieces", "EncryptPieces/Aes",
     "bare EVP", "BareEncryptPieces/Aes", Goal::SpeedAtLeast, 0.98, kPiece},
    {"GOST 28147-89 CFB", "EncryptPieces/Gost",
     "the engine", "BareEncryptPieces/Gost", Goal::SpeedAtLeast, 1, kPiece},
    {"GOST 28147-89 MAC", "GostMacPieces",
     "the engine", "BareGostMacPieces", Goal::SpeedAtLeast, 1, kPiece},
    {"`C_DigestInit` + `C_Digest`, SHA-256 of 64 bytes", "DigestMessage",
     "bare EVP", "BareDigestMessage", Goal::CostAtMost, 5},
    {"The same on 4 threads, a session each", "DigestMessage/real_time/threads:4",
     "one thread", "DigestMessage/real_time/threads:1", Goal::SpeedAtLeast, 3},
    {"`C_SignInit` + `C_Sign`, HMAC-SHA-256 of 64 bytes", "MacMessage",
     "bare EVP", "BareMacMessage", Goal::CostAtMost, 5},
    {"`C_EncryptInit` + `C_Encrypt`, AES-256-CBC of 16 bytes", "EncryptBlock",
     "bare EVP", "BareEncryptBlock", Goal::CostAtMost, 5},
    {"`C_GetSessionInfo`", "SessionInfo",
     "the bare digest", "BareDigestMessage", Goal::CostAtMost, 1},
    {"Finding one of 10,000 session objects", "Search/OneOf10000",
     "one of 1,000", "Search/OneOf1000", Goal::CostAtMost, 15},
    {"Finding all 10,000, handle by handle", "Search/AllOf10000",
     "all of 1,000", "Search/AllOf1000", Goal::CostAtMost, 15},
};
// clang-format on

// Keeps each benchmark's best repetition, since whatever else the machine does can only slow one down.
class BestRates : public benchmark::ConsoleReporter
{
public:
    // Sends the library's lines to the standard error, which keeps the Markdown on the standard
    // output whole.
    BestRates() : ConsoleReporter(OO_None) { SetOutputStream(&std::cerr); }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        const Run* best = nullptr;
        for (const Run& run : runs) {
            // Means, medians and other aggregates are passed over. A group made up of those alone
            // leaves best null, and is neither stored nor printed.
            if (run.run_type == Run::RT_Iteration && (!best || Rate(run) > Rate(*best)))
                best = &run;
        }
        if (best) {
            perSecond[best->benchmark_name()] = Rate(*best);
            ConsoleReporter::ReportRuns({*best});
        }
    }

    std::map<std::string, double> perSecond;

private:
    static double Rate(const Run& run) { return run.counters.at("items_per_second"); }
};

// Turns calls a second into a readable figure. With pieces of 64 KiB, 16,000 calls are 1000 MiB/s.
// Without a piece size, 2,000,000 calls become 500 ns and 50,000 become 20 µs. The unit changes at
// 10 µs.
void PrintFigure(double perSecond, size_t pieceSize)
{
    if (pieceSize != 0)
        std::printf("%.0f MiB/s", perSecond * static_cast<double>(pieceSize) / kMiB);
    else if (perSecond > 1e5)
        std::printf("%.0f ns", 1e9 / perSecond);
    else
        std::printf("%.0f µs", 1e6 / perSecond);
}

void PrintRow(const Comparison& row, double ours, double baseline)
{
    const bool speed = row.goal == Goal::SpeedAtLeast;
    // Both values are rates, so a ratio of times is the inverted ratio of rates. At 500,000 calls
    // a second against 2,000,000, a call costs 4 times the baseline, which meets a limit of 5.
    const double ratio = speed ? ours / baseline : baseline / ours;
    // Compares the unrounded ratio: 0.978 is printed as 0.98 and still misses a target of 0.98.
    const bool met = speed ? ratio >= row.factor : ratio <= row.factor;

    std::printf("| %s | ", row.work);
    PrintFigure(ours, row.pieceSize);
    std::printf(" | %s, ", row.against);
    PrintFigure(baseline, row.pieceSize);
    std::printf(" | %.2f × the %s | %s %g | %s |\n", ratio, speed ? "speed" : "time", speed ? "at least" : "at most",
                row.factor, met ? "met" : "**missed**");
}

} // namespace

void ReportSpeed()
{
    // Has to exist before the benchmarks run, and stays until the table is printed.
    const ModuleWithCard module(ReadyCard("store"));
    BestRates best;
    benchmark::RunSpecifiedBenchmarks(&best);

    std::puts("| Work | Module | Against | Ratio | Target | |\n|---|--:|---|---|---|---|");
    for (const Comparison& row : kComparisons) {
        // Only a filter may leave a row out.
        if (benchmark::GetBenchmarkFilter().empty() ||
            (best.perSecond.contains(row.benchmark) && best.perSecond.contains(row.baseline)))
            PrintRow(row, best.perSecond.at(row.benchmark), best.perSecond.at(row.baseline));
    }
    std::puts("");
}

} // namespace vk::bench
