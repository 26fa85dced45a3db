// The ready-made cards, by the names that `./dev tokens`, the test winscard.dll and the tests know them by.
#pragma once

#include "sim/Card.h"

namespace sim {

// The PINs of every ready-made card.
constexpr std::string_view kUserPin = "12345678";
constexpr std::string_view kSoPin = "87654321";

struct Setting
{
    std::string name;
    std::string value;
};

struct CardKind
{
    std::string_view name;
    std::shared_ptr<Card> (*make)(Protocol protocol);
    std::vector<Setting> settings; // the VKPKCS11_* variables that the module needs for such a card
};

const std::vector<CardKind>& CardKinds();
// These throw std::invalid_argument for a name that is not in the table.
const CardKind& FindKind(std::string_view name);
std::vector<const CardKind*> ParseKinds(std::string_view commaSeparated);
std::shared_ptr<Card> MakeCard(std::string_view kind, Protocol protocol = Protocol::T1);
// Puts the kind's settings into this process's environment.
void ApplySettings(std::string_view kind);

// A card with a card manager and nothing else; the other kinds add their applets to it.
std::shared_ptr<Card> MakeBlankCard(Protocol protocol = Protocol::T1);

} // namespace sim
