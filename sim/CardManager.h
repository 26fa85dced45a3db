// The issuer security domain, as far as it tells who made the card and when.
#pragma once

#include "sim/Applet.h"

namespace sim {

class CardManager : public Applet
{
public:
    static constexpr std::string_view kAid = "A0 00 00 01 51 00 00";
    static constexpr std::string_view kOlderAid = "A0 00 00 00 03 00 00 00";
    static constexpr std::string_view kText = "Velkor simulated card";
    static constexpr uint32_t kProductionTime = 1700000000; // 2023-11-14

    std::vector<Bytes> Aids() const override { return {aid}; }
    Answer Process(const Command& command) override;

    Bytes aid = FromHex(kAid);
    // The answers to GET DATA 00 01 and 00 46; without a value the card has no such data.
    std::optional<Bytes> issuerData = Join(EncodeTlv(1, FromText(kText)), EncodeTlv(2, BigEndian(kProductionTime, 4)));
    std::optional<Bytes> serialData = FromHex("46 07 11 22 33 44 55 66 77");
};

} // namespace sim
