#include "sim/Pcsc/State.h"

#include <algorithm>
#include <chrono>

namespace sim::pcsc {

State& State::Get()
{
    static State& state = *std::make_unique<State>().release();
    return state;
}

std::shared_ptr<Bay> State::FindBay(std::string_view name) const
{
    const auto found = std::ranges::find_if(bays, [&](const auto& bay) { return bay->name == name; });
    return found != bays.end() ? *found : nullptr;
}

void State::Changed()
{
    ++version;
    wake.notify_all();
}

void State::RemoveCard(Bay& bay)
{
    if (!bay.HasCard())
        return;
    ResetCard(bay);
    bay.card.reset();
    bay.mute = false;
    ++bay.events;
}

void State::ResetCard(Bay& bay)
{
    if (bay.card)
        bay.card->Reset();
    ++bay.resets;
    bay.owner = 0;
    bay.depth = 0;
    Changed();
}

} // namespace sim::pcsc

namespace sim::service {
namespace {

using pcsc::Bay;
using pcsc::Lock;
using pcsc::State;

constexpr std::chrono::seconds kPatience(30);

// The state, locked for as long as this lives.
struct Locked
{
    State* operator->() const { return &state; }

    Bay& BayOf(const std::string& name) const
    {
        const auto bay = state.FindBay(name);
        if (!bay)
            throw std::out_of_range("no reader named " + name);
        return *bay;
    }

    State& state = State::Get();
    Lock lock{state.mutex};
};

void Load(const std::string& reader, std::shared_ptr<Card> card)
{
    const Locked state;
    if (!state->FindBay(reader))
        Plug(reader);
    Bay& bay = state.BayOf(reader);
    state->RemoveCard(bay);
    bay.mute = !card;
    bay.card = std::move(card);
    ++bay.events;
    state->ResetCard(bay);
}

} // namespace

void Reset()
{
    const Locked state;
    Stop();
    while (!state->bays.empty())
        Unplug(std::string(state->bays.back()->name));
    state->eventsOfUnplugged.clear();
    state->contexts.clear();
    state->connections.clear();
    state->plans.clear();
    Start();
}

void Plug(const std::string& name, std::shared_ptr<Reader> reader)
{
    const Locked state;
    if (state->FindBay(name))
        Unplug(name);
    auto bay = std::make_shared<Bay>();
    bay->name = name;
    bay->reader = std::move(reader);
    bay->events = state->eventsOfUnplugged[name];
    state->bays.push_back(std::move(bay));
    state->Changed();
}

void Unplug(const std::string& name)
{
    const Locked state;
    Bay& bay = state.BayOf(name);
    state->RemoveCard(bay);
    bay.plugged = false;
    state->eventsOfUnplugged[name] = bay.events;
    std::erase(state->bays, state->FindBay(name));
    state->Changed();
}

void Insert(const std::string& reader, std::shared_ptr<Card> card)
{
    Load(reader, std::move(card));
}

void InsertMuteCard(const std::string& reader)
{
    Load(reader, nullptr);
}

std::shared_ptr<Card> Pull(const std::string& reader)
{
    const Locked state;
    Bay& bay = state.BayOf(reader);
    std::shared_ptr<Card> card = bay.card;
    state->RemoveCard(bay);
    return card;
}

void ResetCard(const std::string& reader)
{
    const Locked state;
    state->ResetCard(state.BayOf(reader));
}

void Atomically(const std::function<void()>& changes)
{
    const Locked state;
    changes();
}

void Stop()
{
    const Locked state;
    state->running = false;
    for (const auto& entry : state->contexts)
        entry.second->dead = true;
    for (const auto& bay : state->bays)
        state->ResetCard(*bay);
    pcsc::AnnounceRunning(false);
    state->Changed();
}

void Start()
{
    const Locked state;
    state->running = true;
    pcsc::AnnounceRunning(true);
    state->Changed();
}

void Fail(Call call, long code, size_t times, size_t skip)
{
    const Locked state;
    pcsc::Plan& plan = state->plans[call];
    plan.code = code;
    plan.times = times;
    plan.skip = skip;
    state->Changed();
}

void Before(Call call, std::function<void()> observer)
{
    Locked()->plans[call].observer = observer ? std::make_shared<std::function<void()>>(std::move(observer)) : nullptr;
}

size_t CallCount(Call call)
{
    return Locked()->plans[call].calls;
}

size_t OpenContexts()
{
    return Locked()->contexts.size();
}

size_t OpenConnections()
{
    return Locked()->connections.size();
}

size_t OpenTransactions()
{
    const Locked state;
    return static_cast<size_t>(std::ranges::count_if(state->bays, [](const auto& bay) { return bay->owner != 0; }));
}

bool WaitUntilWatched()
{
    Locked state;
    return state->wake.wait_for(state.lock, kPatience, [&] { return state->watchedVersion == state->version; });
}

bool WaitUntilContended()
{
    Locked state;
    return state->wake.wait_for(state.lock, kPatience, [&] { return state->contenders != 0; });
}

} // namespace sim::service
