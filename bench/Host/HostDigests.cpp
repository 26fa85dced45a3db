// vkhostdigests MODULE [--brief]
// A host of the module that hashes for itself: SHA-256 of 64 bytes with a fetched digest, on one thread and on four,
// before it loads the module, once C_Initialize has returned, and after C_Finalize. Prints one table in Markdown.
#include <p11-kit/pkcs11.h>

#include <openssl/evp.h>

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kAllowedLoss = 0.10;

struct Rates
{
    double oneThread;
    double fourThreads;
};

void Hash(const EVP_MD* digest, size_t count)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::array<unsigned char, 64> data{};
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    for (size_t i = 0; i < count; ++i) {
        if (EVP_DigestInit_ex(context, digest, nullptr) != 1 ||
            EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
            EVP_DigestFinal_ex(context, out.data(), nullptr) != 1)
            std::abort();
        data[0] = out[0];
    }
    EVP_MD_CTX_free(context);
}

// Digests a second, by the clock, for all threads together. The threads start on the processors from `first` on, so
// that the repetitions meet every processor and the best of them is not one that a neighbour of the machine slows.
double Rate(const EVP_MD* digest, size_t threads, size_t perThread, size_t first)
{
    const size_t processors = std::max(1U, std::thread::hardware_concurrency());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> running;
    for (size_t i = 0; i < threads; ++i)
        running.emplace_back([=] {
            cpu_set_t only;
            CPU_ZERO(&only);
            CPU_SET((first + i) % processors, &only);
            sched_setaffinity(0, sizeof only, &only); // where it is refused, the thread runs where it is
            Hash(digest, perThread);
        });
    for (std::thread& thread : running)
        thread.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(threads * perThread) / elapsed.count();
}

// The best of several runs, since the machine may be busy with others.
Rates Measure(const EVP_MD* digest, bool brief)
{
    const size_t repetitions = brief ? 1 : 15;
    const size_t perThread = brief ? 2000 : 200000;
    Rates best{0, 0};
    for (size_t i = 0; i < repetitions; ++i) {
        best.oneThread = std::max(best.oneThread, Rate(digest, 1, perThread, i));
        best.fourThreads = std::max(best.fourThreads, Rate(digest, 4, perThread, 4 * i));
    }
    return best;
}

class Module
{
public:
    explicit Module(const char* path) : m_Library(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (!m_Library)
            throw std::runtime_error(dlerror());
        const auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_Library, "C_GetFunctionList"));
        if (!getList || getList(&m_List) != CKR_OK)
            throw std::runtime_error("the module hands out no function list");
    }
    ~Module() { dlclose(m_Library); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    void Call(CK_RV result, const char* name) const
    {
        if (result != CKR_OK)
            throw std::runtime_error(std::string(name) + " failed with " + std::to_string(result));
    }

    CK_FUNCTION_LIST* m_List = nullptr;

private:
    void* m_Library;
};

std::string Millions(double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f M/s", rate / 1e6);
    return text;
}

void PrintRow(const char* when, const Rates& rates, const Rates& before, bool judged)
{
    const double one = rates.oneThread / before.oneThread;
    const double four = rates.fourThreads / before.fourThreads;
    const bool met = one >= 1 - kAllowedLoss && four >= 1 - kAllowedLoss;
    std::printf("| %s | %s | %.2f | %s | %.2f | %.2f × one | %s | %s |\n", when, Millions(rates.oneThread).c_str(), one,
                Millions(rates.fourThreads).c_str(), four, rates.fourThreads / rates.oneThread,
                judged ? "both at least 0.9" : "", judged ? (met ? "met" : "missed") : "");
}

} // namespace

int main(int argc, char** argv)
try {
    if (argc < 2)
        throw std::runtime_error("usage: vkhostdigests MODULE [--brief]");
    const bool brief = argc > 2 && argv[2] == std::string("--brief");

    EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!digest)
        throw std::runtime_error("OpenSSL has no SHA-256");
    const Rates before = Measure(digest, brief);

    const Module module(argv[1]);
    module.Call(module.m_List->C_Initialize(nullptr), "C_Initialize");
    const Rates initialised = Measure(digest, brief);
    module.Call(module.m_List->C_Finalize(nullptr), "C_Finalize");
    const Rates finalised = Measure(digest, brief);

    std::printf(
        "| The host's own SHA-256 of 64 bytes | 1 thread | × before | 4 threads | × before | 4 threads | Target "
        "| |\n|---|--:|--:|--:|--:|--:|---|---|\n");
    PrintRow("before it loads the module", before, before, false);
    PrintRow("after `C_Initialize`", initialised, before, true);
    PrintRow("after `C_Finalize`", finalised, before, true);
    EVP_MD_free(digest);
    return EXIT_SUCCESS;
} catch (const std::exception& error) {
    std::fprintf(stderr, "vkhostdigests: %s\n", error.what());
    return EXIT_FAILURE;
}
