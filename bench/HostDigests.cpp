// The host's own digests beside the module, measured in a process of their own: the module in this one was there
// from the start.
#include "Bench.h"

#include <cstdio>
#include <memory>
#include <string>

namespace vk::bench {

void ReportHostDigests(bool brief)
{
    const auto quoted = [](const char* path) { return "'" + std::string(path) + "' "; };
    const std::string command = "VK_BUILD_DIR=" + quoted(VKBENCH_BUILD) + quoted(VKBENCH_TOKENS) + "store -- " +
                                quoted(VKBENCH_HOST) + quoted(VKBENCH_MODULE) + (brief ? "--brief" : "");
    const std::unique_ptr<FILE, int (*)(FILE*)> host(popen(command.c_str(), "r"), pclose);
    if (!host)
        throw std::runtime_error("cannot start the host: " + command);
    std::string table;
    char piece[256];
    while (std::fgets(piece, sizeof piece, host.get()))
        table += piece;
    if (table.empty())
        throw std::runtime_error("the host measured nothing");
    std::fputs(table.c_str(), stdout);
    std::puts("");
}

} // namespace vk::bench
