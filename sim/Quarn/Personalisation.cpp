// Factory-new and ready-made Quarn cards.
#include "sim/Quarn/Keys.h"
#include "sim/Quarn/Objects.h"
#include "sim/Quarn/QuarnApplet.h"

#include <chrono>

namespace sim {

using namespace quarn;

namespace {

constexpr std::string_view kP256 = "90 20 FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC"
                                   "91 20 5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B"
                                   "92 20 FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"
                                   "93 41 04 6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
                                   "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"
                                   "94 01 01 95 20 FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
constexpr std::string_view kDefaultPolicy = "04 10 00 00 00 00 00 10 10";

// Access conditions, in the order of tag 86.
constexpr std::string_view kSoAccess = "00FF 0010 00FF 0010 00FF 00FF 0000";
constexpr std::string_view kUserPinAccess = "00FF 0030 00FF 0010 00FF 0010 0000";
constexpr std::string_view kBiometricAccess = "0000 0010 00FF 0010 00FF 0010 0000";
constexpr std::string_view kFixedObjectAccess = "0000 00FF 00FF 0010 0000 0000 0000";
constexpr std::string_view kSharedFileAccess = "0000 0030 0030 0030";
constexpr std::string_view kSoFileAccess = "0000 0010 00FF 0010";

Bytes Blanked(std::string_view text, size_t size)
{
    Bytes field = FromText(text);
    field.resize(size, ' ');
    return field;
}

std::string Today()
{
    const std::chrono::year_month_day day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    return std::to_string(static_cast<unsigned>(static_cast<int>(day.year())) * 10000 +
                          static_cast<unsigned>(day.month()) * 100 + static_cast<unsigned>(day.day()));
}

Bytes TokenInfo(const Profile& profile)
{
    constexpr uint32_t kFlags = 0x040C; // login required, user PIN initialised, token initialised
    return Join(Blanked(profile.label, 32), Blanked("Norveth R.D.", 32), Blanked("Velkor Quarn", 16),
                Blanked(kSerialNumber, 16), LittleEndian(kFlags, 4), Bytes(16), LittleEndian(16, 4), LittleEndian(4, 4),
                Bytes(16, 0xFF), FromHex("01 00 01 00"), Bytes(16), Bytes{0xFF});
}

Bytes PolicySettings(const Profile& profile)
{
    return Join(FromHex("02C0 07 0000"),
                Bytes{profile.userTries, 0, profile.soTries, profile.soChallengeResponse, profile.userPinType},
                FromHex("02C2 0A 00041000000000000001  02C3 0A 00041000000000000000  02C1 01 00  02C5 04 00000000"
                        "02C6 04"),
                LittleEndian(profile.pinValidityDays, 4),
                FromHex("02C8 01 00  02C9 01 33  02CA 04 000346DC  02CB 01 00  02CC 01 00  02CD 01 00  02CF 01 00"
                        "02D1 02 1010  02D2 02 1010  02D3 3F"),
                Bytes(11), FromHex("1010"), Bytes(10), FromHex("101004"), Bytes(37),
                FromHex("02D5 01 00  02D6 01 01  02D7 01 00"));
}

Bytes EmptyContainerMap()
{
    return Join(FromHex("00 86 86 7F 027F 0A  8013 10 0014"), Bytes(20),
                FromHex("0000 00 0004 00000000  0001 00 0001 01  0002 00 0001 00  0003 10 0000"), Bytes(64, 0xFF),
                FromHex("0010 10 0000"), Bytes(32, 0xFF), FromHex("0011 10 01C2"), Bytes(450), FromHex("0012 10 0000"),
                Bytes(8, 0xFF), FromHex("0170 00 0001 01  8010 00 0001 00  00000000"));
}

class TreeBuilder
{
public:
    TreeBuilder(Files& files, const Profile& profile) : m_Files(files), m_Profile(profile) {}

    void AddAuthentication()
    {
        const Bytes soPin = FromText(kSoPin);
        if (m_Profile.soChallengeResponse)
            AddObject(id::kSo, kSoAccess, Header("01 01 10 00", m_Profile.soTries), 8, EncodeTlv(0x82, soPin));
        else
            AddPin(id::kSo, kSoAccess, Header("C0 01 00 00", m_Profile.soTries, kDefaultPolicy), soPin);
        AddPin(0x0002, kFixedObjectAccess, Header("00 01 00 00", 3, "04 10 00 00 00 00 00 FF FF"),
               FromHex(kInternalPin));

        const uint8_t type = m_Profile.userPinType;
        const bool finger = type != 1;
        if (type != 3)
            AddPin(id::kUserPin, kUserPinAccess, Header("C0 01 00 00", m_Profile.userTries, kDefaultPolicy),
                   FromText(kUserPin));
        if (finger)
            AddObject(id::kBiometric, kBiometricAccess, Header("80 01 01 00", m_Profile.userTries), 0,
                      FromHex("EA 09 8100 8200 830104 8400"))
                .fingers.clear();
        if (type == 4)
            AddComposite(0x0024, "89020020 89020023 8800");
        if (type == 5)
            AddComposite(0x0025, "89020020 89020023 8700");
        AddComposite(0x0035, "89020010 89020020 8800");
        AddComposite(0x0030, finger ? "89020010 89020020 89020023 8800 8800" : "89020010 89020020 8800");
        AddComposite(0x0032, finger ? "89020010 89020020 89020023 89020002 8800 8800 8800"
                                    : "89020010 89020020 89020002 8800 8800");
    }

    void AddDirectories()
    {
        const std::string user = m_Profile.userPinType == 1 ? "0020" : "002" + std::to_string(m_Profile.userPinType);
        Add(FileType::Dedicated, "3000", "OBRPKCS", "0010 0010 00FF 0010 0000 0010");
        Add(FileType::Dedicated, "3000 3001", "PUBLIC", "0000 0000 00FF 0010 0000 0010");
        Add(FileType::Dedicated, "3000 3002", "PRIVATE", user + user + "00FF 0010 0000 0010");
        Add(FileType::Dedicated, "3000 3003", "MD", "0030 0030 00FF 0030 0000 0000");
        Add(FileType::Dedicated, "3000 3003 3005", "mscp", "0030 0030 00FF 0030 0000 00FF");
    }

    void AddContents()
    {
        const std::string date = m_Profile.startDate.empty() ? Today() : m_Profile.startDate;
        const struct
        {
            std::string_view path;
            std::string_view name;
            std::string_view access;
            Bytes data;
        } rows[] = {
            {"1000", "Verification", "0000 0000 0000 0000", {}},
            {"3000 C000", "TokenInfo", kSharedFileAccess, TokenInfo(m_Profile)},
            {"3000 EEEE", "EEEE", kSoFileAccess, PolicySettings(m_Profile)},
            {"3000 EEEF", "EEEF", kSharedFileAccess, Join(FromHex("02C4 01 00  02C7 08"), FromText(date))},
            {"3000 EEED", "EEED", kSharedFileAccess, FromHex("02D0 01 64")},
            {"3000 EEEC", "EEEC", kSoFileAccess, {0x02, 0xD0, 0x01, static_cast<uint8_t>(m_Profile.secureMessaging)}},
            {"3000 B000", "UserHist", "0030 0030 0030 0030", Bytes(26)},
            {"3000 3003 4000", "cardid", "0000 0030 00FF 0010", Join(FromHex("0010"), FromHex(kCardId))},
            {"3000 3003 4001", "cardcf", "0000 0032 00FF 0032", FromHex("00 06 00 04 3B01 3B01")},
            {"3000 3003 4002", "cardapps", "0000 0030 00FF 0030", FromHex("0008 6D736370 00000000")},
            {"3000 3001 867F", "cmapfile", kSharedFileAccess, EmptyContainerMap()},
        };
        for (const auto& row : rows)
            Add(FileType::Elementary, row.path, row.name, row.access).data = row.data;
    }

private:
    static Bytes Header(std::string_view start, uint8_t tries, std::string_view policy = {})
    {
        return Join(FromHex(start), Bytes{static_cast<uint8_t>(tries << 4)}, FromHex(policy));
    }

    File& Add(FileType type, std::string_view path, std::string_view name, std::string_view access)
    {
        File& file = m_Files[Join(MasterPath(), FromHex(path))];
        file.type = type;
        file.name = FromText(name);
        file.access = FromHex(access);
        return file;
    }

    File& AddObject(uint16_t fileId, std::string_view access, ByteView header, size_t size, ByteView contents)
    {
        File& object = Add(FileType::Object, ToHex(BigEndian(fileId, 2)), {}, access);
        object.size = static_cast<uint16_t>(size);
        FillObject(object, Join(EncodeTlv(0x85, header), contents));
        return object;
    }

    void AddPin(uint16_t fileId, std::string_view access, ByteView header, ByteView pin)
    {
        AddObject(fileId, access, header, 16, EncodeTlv(0x81, pin));
    }

    void AddComposite(uint16_t fileId, std::string_view steps)
    {
        const Bytes combination = EncodeTlv(0xE3, FromHex(steps));
        AddObject(fileId, kFixedObjectAccess, Header("00 01 0F 00", 0), combination.size(),
                  EncodeTlv(0x81, combination));
    }

    Files& m_Files;
    const Profile& m_Profile;
};

} // namespace

void QuarnApplet::Personalise(const Profile& profile)
{
    m_Channel.GenerateKeyPair(Agreement::DiffieHellman, {});
    m_Channel.GenerateKeyPair(Agreement::EllipticCurve, ec::Import(FromHex(kP256)));
    TreeBuilder builder(files, profile);
    builder.AddAuthentication();
    builder.AddDirectories();
    builder.AddContents();
}

std::shared_ptr<Card> quarn::MakeFactoryCard(const Model& model)
{
    auto card = MakeBlankCard(model.protocol);
    card->Add<QuarnApplet>(model);
    return card;
}

std::shared_ptr<Card> quarn::MakeReadyCard(const Profile& profile, const Model& model)
{
    auto card = MakeFactoryCard(model);
    card->Get<QuarnApplet>().Personalise(profile);
    return card;
}

std::vector<Setting> quarn::Settings()
{
    return {{"VKPKCS11_QUARN_BUILTIN_PIN", std::string(kBuiltinPin)},
            {"VKPKCS11_QUARN_INTERNAL_PIN", std::string(kInternalPin)},
            {"VKPKCS11_QUARN_DEFAULT_SO_PIN", ToHex(FromText(kSoPin))},
            {"VKPKCS11_QUARN_CARD_ID", std::string(kCardId)}};
}

} // namespace sim
