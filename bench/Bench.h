// The measurements of `./dev bench`. Each prints one table in Markdown.
#pragma once

#include "Support/Client.h"
#include "sim/Card.h"

namespace vk::bench {

using namespace vk::test;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// While it lives, the module is initialised and has the card's token in slot 0.
class ModuleWithCard
{
public:
    explicit ModuleWithCard(const std::shared_ptr<sim::Card>& card);
    ~ModuleWithCard();
    ModuleWithCard(const ModuleWithCard&) = delete;
    ModuleWithCard& operator=(const ModuleWithCard&) = delete;
};

// A ready-made card, with the settings that it needs put into the environment.
std::shared_ptr<sim::Card> ReadyCard(std::string_view kind);

// A session key of 32 bytes.
CK_OBJECT_HANDLE CreateKey(const Session& session, CK_KEY_TYPE type);

void ReportSpeed();
void ReportMemory(size_t mebibytes);
void ReportCommands();
void ReportHostDigests(bool brief);

} // namespace vk::bench
