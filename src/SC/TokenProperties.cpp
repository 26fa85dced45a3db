#include "SC/TokenProperties.h"

#include "Tools/ByteReader.h"
#include "Tools/Tlv.h"

#include <algorithm>

namespace vk {

namespace {

struct KnownApplet
{
    CK_ULONG type;
    ByteView aid;
};

// In the order in which applications see them reported.
constexpr KnownApplet kApplets[] = {
    {VK_APPLET_FX1, "F2 6E 31 C8 5D 01 01 01 06 02"_hex}, {VK_APPLET_FX2, "F2 6E 31 C8 5D 00 01 01"_hex},
    {VK_APPLET_UNHANDLED, "F2 6E 31 C8 5D 00 08 01"_hex}, {VK_APPLET_QUARN, "F7 1B A4 92 3E 51 55 41 52 4E 00 01"_hex},
    {VK_APPLET_DATASTORE, "F2 6E 31 C8 5D 00 03 01"_hex}, {VK_APPLET_PLATFORM, "A0 00 00 03 12 02 02"_hex},
};

struct AtrPattern
{
    ByteView bytes;
    ByteView mask; // empty: every bit counts
};

constexpr AtrPattern kPlatformAtrs[] = {
    {"3B E2 00 FF C1 10 31 FE 55 C8 02 9C"_hex},
    {"3B F2 98 00 FF C1 10 31 FE 55 C8 03 15"_hex},
    {"3B F2 18 00 00 C1 0A 31 FE 55 C8 06 00"_hex, "FF FF FF FF 00 FF FF FF FF FF FF FF 00"_hex},
    {"3B F2 18 00 02 C1 0A 31 FE 58 C8 09 75"_hex},
};

constexpr ByteView kCardManagerAids[] = {"A0 00 00 01 51 00 00"_hex, "A0 00 00 00 03 00 00 00"_hex};

constexpr ByteView kSelectByName = "00 A4 04 00"_hex;
constexpr ByteView kGetIssuerData = "00 CA 00 01 00"_hex;
constexpr ByteView kGetSerialData = "00 CA 00 46 00"_hex;
constexpr uint8_t kTextTag = 1;
constexpr uint8_t kProductionDateTag = 2;
constexpr size_t kMinSerialAnswer = 11;

bool Select(SCSender& sender, ByteView aid)
{
    const uint8_t length[] = {static_cast<uint8_t>(aid.size())};
    Bytes answer;
    return sender.DoTransmit(Concat({kSelectByName, length, aid}), answer, true) == kSwSuccess;
}

bool Matches(ByteView atr, const AtrPattern& pattern)
{
    if (atr.size() != pattern.bytes.size())
        return false;
    for (size_t i = 0; i < atr.size(); ++i) {
        if ((atr[i] ^ pattern.bytes[i]) & (pattern.mask.empty() ? 0xFF : pattern.mask[i]))
            return false;
    }
    return true;
}

void ReadIssuerData(SCSender& sender, TokenProperties& properties)
{
    Bytes answer;
    ShortTlvList records;
    // The status word 90 00 reads as one more record, an empty one.
    if (sender.DoTransmit(kGetIssuerData, answer, true) != kSwSuccess || ParseShortTlvList(answer, records) != CKR_OK)
        return;
    properties.isdText = AsText(records[kTextTag]);
    if (const Bytes& date = records[kProductionDateTag]; date.size() >= sizeof properties.productionDate)
        properties.productionDate = ByteReader(date, CKR_FUNCTION_FAILED).ReadBigEndian32();
}

Bytes ReadCardId(SCSender& sender, bool platformCard)
{
    Bytes answer;
    if (sender.DoTransmit(kGetSerialData, answer, true) != kSwSuccess || answer.size() < kMinSerialAnswer)
        return {};
    ByteReader reader(answer, CKR_FUNCTION_FAILED);
    const ByteView head = reader.Skip(2).Read(2);
    const ByteView middle = reader.Read(2);
    const ByteView tail = reader.Read(3);
    return platformCard ? Concat({head, middle, tail}) : Concat({head, "00"_hex, tail, middle});
}

bool IsPlatformType(CK_ULONG type)
{
    return type == VK_APPLET_PLATFORM || type == VK_APPLET_PLATFORM_ATR;
}

} // namespace

TokenProperties ReadTokenProperties(SCSender& sender)
{
    TokenProperties properties;
    properties.atr = sender.GetATR();
    for (const KnownApplet& applet : kApplets) {
        if (Select(sender, applet.aid))
            properties.appletTypes.push_back(applet.type);
    }
    if (std::ranges::any_of(kPlatformAtrs, [&](const AtrPattern& pattern) { return Matches(properties.atr, pattern); }))
        properties.appletTypes.push_back(VK_APPLET_PLATFORM_ATR);

    if (std::ranges::any_of(kCardManagerAids, [&](ByteView aid) { return Select(sender, aid); })) {
        ReadIssuerData(sender, properties);
        properties.cardId = ReadCardId(sender, std::ranges::any_of(properties.appletTypes, IsPlatformType));
    }
    return properties;
}

} // namespace vk
