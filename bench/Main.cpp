// vkbench [--brief] [--benchmark_...]
// The tables go to the standard output, Google Benchmark's own lines to the standard error.
#include "Bench.h"

#include "Tools/OID.h"
#include "sim/Kinds.h"
#include "sim/Service.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace vk::bench {

ModuleWithCard::ModuleWithCard(const std::shared_ptr<sim::Card>& card)
{
    sim::service::Insert("Reader", card);
    Check(C_Initialize(nullptr), "C_Initialize");
    sim::service::WaitUntilWatched();
}

ModuleWithCard::~ModuleWithCard()
{
    C_Finalize(nullptr);
    sim::service::Reset();
}

std::shared_ptr<sim::Card> ReadyCard(std::string_view kind)
{
    sim::ApplySettings(kind);
    return sim::MakeCard(kind);
}

CK_OBJECT_HANDLE CreateKey(const Session& session, CK_KEY_TYPE type)
{
    const Template key{{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, type}, {CKA_TOKEN, false},
                       {CKA_PRIVATE, false},        {CKA_ENCRYPT, true},  {CKA_SIGN, true},
                       {CKA_VALUE, Bytes(32, 0x5A)}};
    return session.Create(type == CKK_GOST28147 ? key.With({{CKA_GOST28147_PARAMS, OID::kGost28147CryptoProA}}) : key);
}

} // namespace vk::bench

int main(int argc, char** argv)
try {
    using namespace vk::bench;

    unsetenv("VKPKCS11_LOG");
    const bool brief = argc > 1 && argv[1] == std::string_view("--brief");

    // Short repetitions in random order give both sides of a comparison the same chance of an undisturbed one.
    std::vector<const char*> arguments = {argv[0], "--benchmark_enable_random_interleaving",
                                          brief ? "--benchmark_repetitions=1" : "--benchmark_repetitions=15",
                                          brief ? "--benchmark_min_time=0.001" : "--benchmark_min_time=0.05"};
    arguments.insert(arguments.end(), argv + (brief ? 2 : 1), argv + argc);
    int count = static_cast<int>(arguments.size());
    char** const pArguments = const_cast<char**>(arguments.data());
    benchmark::Initialize(&count, pArguments);
    if (benchmark::ReportUnrecognizedArguments(count, pArguments))
        return EXIT_FAILURE;

    // First, while nothing else has raised the process's peak.
    ReportMemory(brief ? 2 : 1024);
    ReportSpeed();
    ReportCommands();
    ReportHostDigests(brief);
    return EXIT_SUCCESS;
} catch (const std::exception& error) {
    std::fprintf(stderr, "vkbench: %s\n", error.what());
    return EXIT_FAILURE;
}
