// Serves scripts/tokens.
//   vksim-tool settings KINDS   prints the NAME=VALUE lines that those cards need
//   vksim-tool ready KINDS      succeeds if the PC/SC service shows that many cards
#include "sim/Kinds.h"

#include <array>
#include <cstring>
#include <iostream>
#include <winscard.h>

namespace {

// A service that cannot be reached and one without readers both count as zero cards.
size_t CountCards()
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return 0;
    std::array<char, size_t{PCSCLITE_MAX_READERS_CONTEXTS} * MAX_READERNAME + 1> names{};
    DWORD size = names.size();
    size_t cards = 0;
    if (SCardListReaders(context, nullptr, names.data(), &size) == SCARD_S_SUCCESS) {
        // The list is a run of zero-terminated names closed by an empty one, so "A", "B", "" makes
        // two rounds.
        for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
            SCARD_READERSTATE state{.szReader = name};
            // The state passed in is zero, meaning unaware, and the timeout is zero, so the call
            // reports the present state at once. A reader with a card shows a non-empty ATR.
            if (SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS && state.cbAtr != 0)
                ++cards;
        }
    }
    SCardReleaseContext(context);
    return cards;
}

} // namespace

// Exit status 1 means only that the number of cards differs, be it too few or too many, so a
// script can poll on it. Bad usage and unknown kinds give 2.
int main(int argc, char** argv)
{
    try {
        const std::string_view command = argc == 3 ? argv[1] : "";
        if (command == "ready")
            return CountCards() == sim::ParseKinds(argv[2]).size() ? 0 : 1;
        if (command != "settings")
            throw std::invalid_argument("usage: vksim-tool settings|ready KIND[,KIND...]");
        for (const sim::CardKind* kind : sim::ParseKinds(argv[2]))
            for (const sim::Setting& setting : kind->settings)
                std::cout << setting.name << '=' << setting.value << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 2;
    }
}
