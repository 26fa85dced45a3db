// An application on a simulated card. The card calls it for one command at a time.
#pragma once

#include "sim/Apdu.h"

#include <functional>

namespace sim {

class Applet
{
public:
    virtual ~Applet() = default;

    // The names under which SELECT finds the applet.
    virtual std::vector<Bytes> Aids() const = 0;
    // An answer other than 90 00 or 61 xx leaves no applet selected.
    virtual Answer Select(const Command& /*command*/) { return {}; }
    // Called before any applet is selected, this one anew included.
    virtual void Deselect() {}
    // The card was reset or lost power: forget all that is not persistent. A selected applet is deselected first.
    virtual void Reset() {}
    // Every other command while selected, also a GET RESPONSE for which the card itself holds nothing.
    virtual Answer Process(const Command& command) = 0;
    // Whether Process wants commands whose lengths do not add up; otherwise the card refuses them with 67 00.
    virtual bool TakesMalformedCommands() const { return false; }
    // All persistent contents, in an encoding that is the same on every platform.
    virtual Bytes Snapshot() const { return {}; }
};

// Answers SELECT for one name and leaves the rest to a function.
class ScriptedApplet : public Applet
{
public:
    using Script = std::function<Answer(const Command&)>;

    explicit ScriptedApplet(Bytes aid, Script script = {}) : m_Aid(std::move(aid)), m_Script(std::move(script)) {}

    std::vector<Bytes> Aids() const override { return {m_Aid}; }
    Answer Process(const Command& command) override
    {
        return m_Script ? m_Script(command) : Answer(sw::kUnknownInstruction);
    }

private:
    Bytes m_Aid;
    Script m_Script;
};

} // namespace sim
