// What the simulated PC/SC service knows, shared by the SCard* functions and the calls that steer them.
#pragma once

#include "Dialect.h"
#include "sim/Service.h"

#include <map>

namespace sim::pcsc {

// A reader and what is in it.
struct Bay
{
    bool HasCard() const { return card || mute; }

    std::string name;
    std::shared_ptr<Reader> reader;
    std::shared_ptr<Card> card;
    bool mute = false;
    bool plugged = true;
    bool exchanging = false;
    uint16_t events = 0; // insertions and removals
    size_t resets = 0;
    SCARDHANDLE owner = 0; // of the transaction
    size_t depth = 0;
};

struct Context
{
    bool released = false;
    bool dead = false; // the service stopped
    bool deathReported = false;
    bool busy = false;
    bool cancelled = false;
    size_t waits = 0;
};

struct Connection
{
    SCARDHANDLE handle = 0;
    std::shared_ptr<Context> context;
    std::shared_ptr<Bay> bay;
    bool exclusive = false;
    uint16_t events = 0; // the bay's counts when the connection was made
    size_t resets = 0;
};

struct Plan
{
    size_t calls = 0;
    LONG code = 0;
    size_t times = 0;
    size_t skip = 0;
    std::shared_ptr<std::function<void()>> observer;
};

using Lock = std::unique_lock<Mutex>;

struct State
{
    // Never destroyed: a watcher thread may still be waiting when the process exits.
    static State& Get();

    std::shared_ptr<Bay> FindBay(std::string_view name) const;
    // Wakes everybody who waits for anything.
    void Changed();
    void RemoveCard(Bay& bay);
    void ResetCard(Bay& bay);

    Mutex mutex;
    Condition wake;
    bool running = true;
    std::vector<std::shared_ptr<Bay>> bays;
    std::map<std::string, uint16_t> eventsOfUnplugged;
    std::map<SCARDCONTEXT, std::shared_ptr<Context>> contexts;
    std::map<SCARDHANDLE, std::shared_ptr<Connection>> connections;
    std::map<service::Call, Plan> plans;
    uint32_t lastHandle = 0x1000;
    uint64_t version = 1;
    uint64_t watchedVersion = 0; // the last one on which a status wait went to sleep
    size_t contenders = 0;
};

} // namespace sim::pcsc
