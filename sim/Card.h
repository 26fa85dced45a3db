// A card: its applets, their selection, the transport rules of T=0 and T=1, and the means to make it misbehave.
// All members may be called from any thread, and from a hook.
#pragma once

#include "sim/Applet.h"

#include <memory>
#include <mutex>
#include <stdexcept>

namespace sim {

// Thrown out of Card::Transmit when no answer arrives.
struct LinkFailure
{
    bool cardRemoved = false;
};

// Stands between reader and card. It may change the command, call `execute` or not, change the answer (data and
// status word), or throw LinkFailure.
using Execute = std::function<Bytes(ByteView command)>;
using Hook = std::function<Bytes(ByteView command, const Execute& execute)>;

namespace fault {
Hook Status(uint16_t status); // in place of executing the command
Hook Garbage(Bytes answer);   // likewise; the bytes are the whole answer
Hook TransmitFailure();
Hook VanishBefore();
Hook VanishAfter(); // the command takes effect, its answer is lost
} // namespace fault

class Card
{
public:
    // An empty ATR stands for the usual one of the protocol.
    explicit Card(Protocol protocol = Protocol::T1, Bytes atr = {});

    template <typename T, typename... Arguments>
    T& Add(Arguments&&... arguments)
    {
        const auto applet = std::make_shared<T>(std::forward<Arguments>(arguments)...);
        Install(applet);
        return *applet;
    }
    void Install(std::shared_ptr<Applet> applet);

    // The first applet of that type. Hold Lock() while using it if another thread may be sending commands.
    template <typename T>
    T& Get() const
    {
        const auto lock = Lock();
        for (const auto& applet : m_Applets)
            if (auto* found = dynamic_cast<T*>(applet.get()))
                return *found;
        throw std::logic_error("the card has no such applet");
    }
    std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(m_Mutex); }

    Protocol GetProtocol() const { return m_Protocol; }
    const Bytes& Atr() const { return m_Atr; }
    Bytes Snapshot() const;

    // Returns the data and the status word.
    Bytes Transmit(ByteView command, Origin origin = Origin::Host);
    void Reset();

    // Every command as it arrived, before any hook.
    std::vector<Bytes> Commands() const;
    size_t CountCommands(ByteView prefix = {}) const;
    void ClearCommands();

    // Runs the hook once, for the n-th command from now (1 is the next) among those that start with the prefix.
    void FailAt(size_t n, Hook hook, ByteView prefix = {});
    // Runs the hook for every command that no FailAt takes; an empty one ends that.
    void SetHook(Hook hook);
    void ClearFaults();

private:
    struct PlannedFault
    {
        size_t countdown;
        Bytes prefix;
        Hook hook;
    };

    Hook HookFor(ByteView command);
    Answer Run(const Command& command);
    Answer Dispatch(const Command& command);
    Answer Select(Applet& applet, const Command& command);
    Applet* FindApplet(ByteView name) const;
    void Deselect();
    Answer Deliver(const Command& command, Answer answer);
    Answer HandOut(Answer answer, size_t count);

    const Protocol m_Protocol;
    const Bytes m_Atr;
    mutable std::recursive_mutex m_Mutex;
    std::vector<std::shared_ptr<Applet>> m_Applets;
    Applet* m_Selected = nullptr;
    std::optional<Answer> m_Waiting; // kept for the next command only
    Bytes m_ExpectedResend;          // what fetches m_Waiting after 6C xx; empty after 61 xx
    std::vector<Bytes> m_Commands;
    std::vector<PlannedFault> m_Faults;
    Hook m_Hook;
};

} // namespace sim
