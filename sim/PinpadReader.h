// A reader with a keypad and a display. It keeps the commands of class F1 to itself, and builds the card's PIN
// commands around what a scripted user types. The card sees those with Origin::Reader.
#pragma once

#include "sim/Reader.h"

#include <deque>

namespace sim {

class PinpadReader : public Reader
{
public:
    struct Screen
    {
        uint8_t mode = 0;
        uint16_t language = 0;
        std::string text;
    };

    // What the user does at the next prompts, in order. A prompt that finds nothing left times out.
    void Type(std::string_view pin);
    void PressCancel();
    void LetTimeOut();

    std::vector<Screen> Screens() const;
    std::vector<Bytes> Commands() const; // the reader's own
    bool IsPersonalized() const;
    // Stands in front of the reader's own commands, as Card::SetHook does for the card's.
    void SetHook(Hook hook);

    Bytes Transmit(Card& card, ByteView command) override;

    // Set these while no command is under way.
    Bytes properties = FromHex("01 00 10 02 11 00 04 00 0F 00 02 00");
    Bytes enrolment = Bytes(64, 0xE5);
    Bytes appletSerial = FromHex("53 49 4D 00 00 00 00 01");
    Bytes sessionResult = Bytes(64, 0x5E);
    uint16_t displayStatus = sw::kOk; // the user's verdict on a text; 69 20 rejects it
    size_t answerPiece = 249;         // longer answers of the display channel are chained

private:
    struct Entry
    {
        Bytes pin;
        uint16_t status = sw::kOk;
    };

    Answer Process(Card& card, const Command& command);
    Answer Manage(const Command& command);
    Bytes Prompt(size_t shortest, size_t longest);
    Bytes VerifyPin(ByteView block);
    Bytes ModifyPin(ByteView block);
    Answer DisplayChannel(ByteView data);
    Answer NextPiece(bool first);
    Bytes ServeDisplay(ByteView request);

    mutable std::recursive_mutex m_Mutex;
    std::deque<Entry> m_Entries;
    std::vector<Screen> m_Screens;
    std::vector<Bytes> m_Commands;
    std::shared_ptr<Hook> m_Hook;
    bool m_Personalized = false;
    bool m_InSession = false;
    Bytes m_Request; // of the display channel, as far as it has arrived
    Bytes m_Unsent;
};

} // namespace sim
