#include "Applets/Quarn/PersonalizationProfile.h"

#include "Applets/Quarn/WellKnownPaths.h"
#include "Tools/ByteReader.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace vk {

namespace {

using namespace std::chrono;

#define AT(field) offsetof(PersonalizationData, field)

// ---- The settings files ----

enum File : uint8_t
{
    kEEEC,
    kEEED,
    kEEEE,
    kEEEF,
};

enum class Presence
{
    Required,
    Optional,
    Unread,
};

constexpr size_t kLongestValue = 10;
// In place of an offset: a byte that is written as zero and never read.
constexpr size_t kZero = 0xFF;

struct Setting
{
    // A value made of the record's bytes at these offsets.
    constexpr Setting(File inFile, uint16_t withTag, std::initializer_list<size_t> recordOffsets,
                      Presence onReading = Presence::Required, ByteView writtenAs = {})
        : file(inFile), tag(withTag), size(recordOffsets.size()), presence(onReading), constant(writtenAs)
    {
        std::ranges::copy(recordOffsets, offsets.begin());
    }

    std::span<const size_t> Offsets() const { return std::span(offsets).first(size); }

    File file;
    uint16_t tag;
    std::array<size_t, kLongestValue> offsets{};
    size_t size;
    Presence presence;
    ByteView constant; // unless empty, it is written whatever the record holds
};

constexpr uint16_t kTagBioType = 0x02D6;
constexpr ByteView kConstant02D3 = "00 00 00 00 00 00 00 00 00 00 00 10 10 00 00 00 00 00 00 00 00 00 00 10 10 04 "
                                   "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                   "00 00 00 00 00 00 00 00 00 00 00"_hex;
static_assert(kConstant02D3.size() == 63);

// In the order in which they are written.
// clang-format off
constexpr Setting kSettings[] = {
    {kEEEE, 0x02C0, {AT(Reserved1) + 1, AT(Reserved1), AT(UserMaxAttempts), AT(Reserved4), AT(AdminMaxAttempts),
                     AT(AdminIsChalResp), AT(UserPinType)}},
    {kEEEE, 0x02C2, {kZero, AT(UserMinChars), AT(UserMaxChars), AT(UserMinAlphaChars), AT(UserMinLowerChars),
                     AT(UserMinUpperChars), kZero, AT(UserMinDigits), AT(UserMinNonAlphaChars), AT(Reserved19)}},
    {kEEEE, 0x02C3, {kZero, AT(AdminMinChars), AT(AdminMaxChars), AT(AdminMinAlphaChars), AT(AdminMinLowerChars),
                     AT(AdminMinUpperChars), kZero, AT(AdminMinDigits), AT(AdminMinNonAlphaChars), kZero}},
    {kEEEE, 0x02C1, {AT(Reserved11)}, Presence::Optional, "00"_hex},
    {kEEEE, 0x02C5, {AT(Reserved27), AT(Reserved27) + 1, AT(Reserved27) + 2, AT(Reserved27) + 3}},
    {kEEEE, 0x02C6, {AT(PinValidityDays), AT(PinValidityDays) + 1, AT(PinValidityDays) + 2, AT(PinValidityDays) + 3}},
    {kEEEE, 0x02C8, {AT(AllowCardWipe)}},
    {kEEEE, 0x02C9, {AT(BioImageQuality)}},
    {kEEEE, 0x02CA, {AT(BioFalseMatchRate) + 3, AT(BioFalseMatchRate) + 2, AT(BioFalseMatchRate) + 1,
                     AT(BioFalseMatchRate)}},
    {kEEEE, 0x02CB, {AT(BioMaxFingers)}},
    {kEEEE, 0x02CC, {AT(Reserved42)}},
    {kEEEE, 0x02CD, {AT(Reserved43)}},
    {kEEEE, 0x02CF, {AT(UserMustChangeAfterUnlock)}, Presence::Optional},
    {kEEEE, 0x02D1, {AT(UserMaxRepeatingPin), AT(UserMaxSequencePin)}},
    {kEEEE, 0x02D2, {AT(AdminMaxRepeatingPin), AT(AdminMaxSequencePin)}},
    {kEEEE, 0x02D3, {}, Presence::Unread, kConstant02D3},
    {kEEEE, 0x02D5, {AT(Reserved112)}, Presence::Optional},
    {kEEEE, kTagBioType, {AT(BioType)}, Presence::Optional},
    {kEEEE, 0x02D7, {}, Presence::Unread, "00"_hex},
    {kEEEF, 0x02C4, {AT(UserMustChangeAfterFirstUse)}},
    {kEEEF, 0x02C7, {AT(StartDate), AT(StartDate) + 1, AT(StartDate) + 2, AT(StartDate) + 3,
                     AT(StartDate) + 4, AT(StartDate) + 5, AT(StartDate) + 6, AT(StartDate) + 7}},
    {kEEED, 0x02D0, {AT(Reserved123)}, Presence::Optional},
    {kEEEC, 0x02D0, {AT(SecureMessagingMode)}, Presence::Optional},
};
// clang-format on

constexpr ByteView kDefaultEEEC = "02 D0 01 00"_hex;

constexpr PersonalizationData kDefaults = {
    .UserMaxAttempts = 10,
    .AdminMaxAttempts = 3,
    .UserPinType = VK_PKI_USER_PIN,
    .UserMinChars = 4,
    .UserMaxChars = 16,
    .Reserved19 = 1,
    .AdminMinChars = 4,
    .AdminMaxChars = 16,
    .BioImageQuality = 51,
    .BioFalseMatchRate = 214748,
    .UserMaxRepeatingPin = 16,
    .UserMaxSequencePin = 16,
    .AdminMaxRepeatingPin = 16,
    .AdminMaxSequencePin = 16,
    .BioType = 1,
    .StartDate = {'2', '0', '1', '4', '0', '5', '1', '9'},
    .Reserved123 = 100,
};

MutableByteView Image(PersonalizationData& data)
{
    return {reinterpret_cast<uint8_t*>(&data), sizeof data};
}

ByteView Image(const PersonalizationData& data)
{
    return {reinterpret_cast<const uint8_t*>(&data), sizeof data};
}

Bytes SettingsFilePath(File file)
{
    constexpr uint16_t kFirstFileId = 0xEEEC;
    return Concat({WellKnownPaths::kPkcs11Directory, BigEndian16(kFirstFileId + file)});
}

void WriteSettingsFile(QuarnAPDU& apdu, File file, const PersonalizationProfile::Files& files)
{
    apdu.SelectFileWithPath(SettingsFilePath(file));
    apdu.WriteFile(files.at(file));
}

// Logs why there is no value of that size.
std::optional<ByteView> FindTag(ByteView file, uint16_t tag, size_t size)
{
    if (file.empty()) {
        Log("%s: empty data. Tag %08X\n", tag);
        return std::nullopt;
    }

    constexpr size_t kTagAndLengthSize = 3;
    for (ByteReader reader(file, CKR_DEVICE_ERROR); reader.Remaining() >= kTagAndLengthSize;) {
        const uint16_t found = reader.ReadBigEndian16();
        const size_t length = reader.ReadByte();
        if (length > reader.Remaining())
            break;
        const ByteView value = reader.Read(length);
        if (found != tag)
            continue;
        if (length == size)
            return value;
        Log("%s: Value size: %ld not equal to raw value size: %ld. tag: 0x%08.8X\n", size, length, tag);
        return std::nullopt;
    }
    Log("%s: Tag %08X not found\n", tag);
    return std::nullopt;
}

// ---- Validation ----

struct Rule
{
    size_t offset;
    size_t width;
    std::optional<uint32_t> whenUnset;
    uint32_t least;
    uint32_t most;
    const char* complaint;
    std::span<const uint32_t> choices{}; // unless empty, the only values within the range
};

#define FIELD(field) AT(field), sizeof(PersonalizationData::field)
#define RANGE(field, unset, least, most) FIELD(field), unset, least, most, "%s: data." #field " out of range: %X\n"
#define CHOICE(field, unset, most) FIELD(field), unset, 0, most, "%s: data." #field " incorrect value: 0x%X\n"
#define FLAG(field) CHOICE(field, std::nullopt, 1)

constexpr uint32_t kUserPinTypes[] = {VK_PKI_USER_PIN, VK_PKI_USER_FINGER, VK_PKI_USER_PIN_OR_FINGER,
                                      VK_PKI_USER_PIN_AND_FINGER};
// 2^31 divided by 100, 1000 and so on.
constexpr uint32_t kFalseMatchRates[] = {21474836, 2147483, 214748, 21474, 2147};

constexpr Rule kRules[] = {
    {RANGE(UserMaxAttempts, 15, 1, 15)},
    {RANGE(AdminMaxAttempts, 15, 1, 15)},
    {FLAG(AdminIsChalResp)},
    {CHOICE(UserPinType, 1, 5), kUserPinTypes},
    {RANGE(UserMinChars, 4, 4, 16)},
    {RANGE(UserMaxChars, 4, 4, 16)},
    {RANGE(UserMinAlphaChars, 0, 0, 16)},
    {RANGE(UserMinLowerChars, 0, 0, 16)},
    {RANGE(UserMinDigits, 0, 0, 16)},
    {RANGE(UserMinUpperChars, 0, 0, 16)},
    {RANGE(UserMinNonAlphaChars, 0, 0, 16)},
    {RANGE(AdminMinChars, 4, 4, 16)},
    {RANGE(AdminMaxChars, 4, 4, 16)},
    {RANGE(AdminMinAlphaChars, 0, 0, 16)},
    {RANGE(AdminMinLowerChars, 0, 0, 16)},
    {RANGE(AdminMinDigits, 0, 0, 16)},
    {RANGE(AdminMinUpperChars, 0, 0, 16)},
    {RANGE(AdminMinNonAlphaChars, 0, 0, 16)},
    {FLAG(AllowCardWipe)},
    {RANGE(BioImageQuality, 50, 0, 100)},
    {CHOICE(BioFalseMatchRate, 214748, 21474836), kFalseMatchRates},
    {RANGE(BioMaxFingers, 1, 1, 10)},
    {FLAG(UserMustChangeAfterUnlock)},
    {RANGE(UserMaxRepeatingPin, 16, 1, 16)},
    {RANGE(UserMaxSequencePin, 16, 1, 16)},
    {RANGE(AdminMaxRepeatingPin, 16, 1, 16)},
    {RANGE(AdminMaxSequencePin, 16, 1, 16)},
    {RANGE(BioType, 1, 1, 3)},
    {FLAG(UserMustChangeAfterFirstUse)},
    {CHOICE(SecureMessagingMode, 0, 2)},
    {RANGE(NewAdminPinLength, 0, 0, 16)},
};

#undef FLAG
#undef CHOICE
#undef RANGE
#undef FIELD
#undef AT

bool Apply(const Rule& rule, PersonalizationData& data)
{
    const MutableByteView field = Image(data).subspan(rule.offset, rule.width);
    uint32_t value = rule.width == 1 ? field.front() : BytesToUint32(field);
    if (rule.whenUnset && (value == 0 || value == 0xFF)) {
        value = *rule.whenUnset;
        std::ranges::copy_n(LittleEndian32(value).begin(), std::ssize(field), field.begin());
    }

    const bool listed = rule.choices.empty() || std::ranges::find(rule.choices, value) != rule.choices.end();
    if (listed && rule.least <= value && value <= rule.most)
        return true;
    Log(rule.complaint, value);
    return false;
}

// ---- Dates ----

sys_seconds Now()
{
    return floor<seconds>(system_clock::now());
}

// Midnight in UTC, which is how the date was written. Without a plausible date the period starts now.
sys_seconds ParseStartDate(std::string_view digits)
{
    constexpr int kEarliest = 20140102;
    int number = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (number < kEarliest)
        return Now();

    const year_month month = year(number / 10000) / January + months(number / 100 % 100 - 1);
    return sys_days(month / 1) + days(number % 100 - 1);
}

std::string FormatStartDate(sys_seconds time)
{
    const year_month_day date(floor<days>(time));
    const auto monthAndDay = static_cast<unsigned>(date.month()) * 100 + static_cast<unsigned>(date.day());
    return std::to_string(static_cast<int>(date.year()) * 10000 + static_cast<int>(monthAndDay));
}

} // namespace

bool PersonalizationProfile::Validate(PersonalizationData& data)
{
    data.Reserved19 = 0;
    data.Reserved27 = 0;
    data.Reserved112 = 0;
    data.Reserved123 = kDefaults.Reserved123;

    bool valid = true;
    for (const Rule& rule : kRules)
        valid &= Apply(rule, data);
    return valid;
}

PinPolicyRecord PersonalizationProfile::BuildPinPolicy(const PersonalizationData& data, bool administrator)
{
    // clang-format off
    if (administrator) {
        return {4, 16, data.AdminMinUpperChars, data.AdminMinLowerChars, data.AdminMinDigits, data.AdminMinAlphaChars,
                data.AdminMinNonAlphaChars, data.AdminMaxRepeatingPin, data.AdminMaxSequencePin};
    }
    return {4, 16, data.UserMinUpperChars, data.UserMinLowerChars, data.UserMinDigits, data.UserMinAlphaChars,
            data.UserMinNonAlphaChars, data.UserMaxRepeatingPin, data.UserMaxSequencePin};
    // clang-format on
}

void PersonalizationProfile::WipeNewAdminPin(PersonalizationData& data)
{
    data.NewAdminPinLength = 0;
    WipeMemory(data.NewAdminPin, sizeof data.NewAdminPin);
}

void PersonalizationProfile::SetData(const PersonalizationData& data)
{
    m_PersonalizationData = data;
    WipeNewAdminPin(m_PersonalizationData);
    SetStartDateNow();
}

void PersonalizationProfile::LoadDefaults(bool biometric)
{
    m_PersonalizationData = kDefaults;
    if (biometric)
        m_PersonalizationData.UserPinType = VK_PKI_USER_PIN_OR_FINGER;
    m_ValidityStart = ParseStartDate(AsText(kDefaults.StartDate));
}

bool PersonalizationProfile::LoadFromCard(QuarnAPDU& apdu)
{
    Files files;
    // A card without this file runs no secure messaging.
    files[kEEEC] = apdu.ReadFileIfPresent(SettingsFilePath(kEEEC)).value_or(ToBytes(kDefaultEEEC));
    for (const File file : {kEEED, kEEEE, kEEEF}) {
        std::optional<Bytes> content = apdu.ReadFileIfPresent(SettingsFilePath(file));
        if (!content)
            return false;
        files.at(file) = std::move(*content);
    }
    Parse(files);
    return true;
}

void PersonalizationProfile::SaveToCard(QuarnAPDU& apdu) const
{
    const Files files = Serialize();
    for (const File file : {kEEEC, kEEED, kEEEE, kEEEF})
        WriteSettingsFile(apdu, file, files);
}

void PersonalizationProfile::ResetStartDate(QuarnAPDU& apdu)
{
    SetStartDateNow();
    WriteSettingsFile(apdu, kEEEF, Serialize());
}

bool PersonalizationProfile::IsWithinValidity() const
{
    const seconds period = seconds(days(1)) * int64_t{m_PersonalizationData.PinValidityDays};
    const sys_seconds now = Now();
    return period == seconds::zero() || (m_ValidityStart <= now && now <= m_ValidityStart + period);
}

void PersonalizationProfile::Parse(const Files& files)
{
    PersonalizationData data{};
    for (const Setting& setting : kSettings) {
        if (setting.presence == Presence::Unread)
            continue;
        if (const auto value = FindTag(files.at(setting.file), setting.tag, setting.size)) {
            ByteReader reader(*value, CKR_DEVICE_ERROR);
            for (const size_t offset : setting.Offsets()) {
                if (const uint8_t byte = reader.ReadByte(); offset != kZero)
                    Image(data)[offset] = byte;
            }
        } else if (setting.presence == Presence::Required) {
            throw TagException();
        } else if (setting.tag == kTagBioType) {
            Log("%s: Tag not found 0x02D6\n");
            data.BioType = kDefaults.BioType;
        }
    }
    m_PersonalizationData = data;
    m_ValidityStart = ParseStartDate(AsText(data.StartDate));
}

PersonalizationProfile::Files PersonalizationProfile::Serialize() const
{
    Files files;
    for (const Setting& setting : kSettings) {
        Bytes value = ToBytes(setting.constant);
        if (value.empty()) {
            for (const size_t offset : setting.Offsets())
                value.push_back(offset == kZero ? 0 : Image(m_PersonalizationData)[offset]);
        }
        const std::array length{static_cast<uint8_t>(value.size())};
        Append(files.at(setting.file), Concat({BigEndian16(setting.tag), length, value}));
    }
    return files;
}

void PersonalizationProfile::SetStartDateNow()
{
    m_ValidityStart = Now();
    const std::string date = FormatStartDate(m_ValidityStart);
    Assert(date.size() == sizeof m_PersonalizationData.StartDate, "result == sizeof(m_PersonalizationData.StartDate)");
    CopyTo(m_PersonalizationData.StartDate, AsBytes(date));
}

} // namespace vk
