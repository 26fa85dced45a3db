/*
 * Maps the names of card kinds to the functions that make them and to the settings they need.
 * Lookups by name go through FindKind, so an unknown name fails alike for a single kind and for a
 * list. The table is built on first use and stays unchanged, which keeps the references and
 * pointers handed out valid.
 */
#include "sim/Kinds.h"

#include "sim/CardManager.h"
#include "sim/DataStore/DataStoreApplet.h"
#include "sim/Ferrox/FerroxApplet.h"
#include "sim/Ferrox2/Fx2Applet.h"
#include "sim/Platform/Platform.h"
#include "sim/Quarn/QuarnApplet.h"

#include <sstream>

namespace sim {

// The lambdas adapt makers that take options. They capture nothing, as only then do they convert
// to the plain function pointer in CardKind.
const std::vector<CardKind>& CardKinds()
{
    static const std::vector<CardKind> kinds = {
        {"blank", MakeBlankCard, {}},
        {"fx1", [](Protocol protocol) { return fx1::MakeReadyCard({.protocol = protocol}); }, {}},
        {"fx1-blank", [](Protocol protocol) { return fx1::MakeFactoryCard({.protocol = protocol}); }, {}},
        {"fx2", fx2::MakeReadyCard, {}},
        {"fx2-blank", fx2::MakeFactoryCard, {}},
        {"quarn", [](Protocol protocol) { return quarn::MakeReadyCard({}, {.protocol = protocol}); },
         quarn::Settings()},
        {"quarn-blank", [](Protocol protocol) { return quarn::MakeFactoryCard({.protocol = protocol}); },
         quarn::Settings()},
        {"store", store::MakeReadyCard, store::Settings()},
        {"store-blank", store::MakeFactoryCard, store::Settings()},
    };
    return kinds;
}

// Names passed over are collected on the way, so the error can list the whole table.
const CardKind& FindKind(std::string_view name)
{
    std::string known;
    for (const CardKind& kind : CardKinds()) {
        if (kind.name == name)
            return kind;
        known.append(" ").append(kind.name);
    }
    throw std::invalid_argument("no card kind '" + std::string(name) + "'; the kinds are:" + known);
}

// An empty string gives an empty list and a trailing comma adds nothing, but "fx1,,fx2" throws for
// the empty name in the middle. A repeated name is kept, one entry for each card.
std::vector<const CardKind*> ParseKinds(std::string_view commaSeparated)
{
    std::vector<const CardKind*> kinds;
    std::istringstream names{std::string(commaSeparated)};
    for (std::string name; std::getline(names, name, ',');)
        kinds.push_back(&FindKind(name));
    return kinds;
}

std::shared_ptr<Card> MakeCard(std::string_view kind, Protocol protocol)
{
    return FindKind(kind).make(protocol);
}

void ApplySettings(std::string_view kind)
{
    for (const Setting& setting : FindKind(kind).settings)
        platform::SetVariable(setting.name, setting.value);
}

std::shared_ptr<Card> MakeBlankCard(Protocol protocol)
{
    auto card = std::make_shared<Card>(protocol);
    card->Add<CardManager>();
    return card;
}

} // namespace sim
