/*
 * Checks what a slot tells about its token and how its control calls treat their input. The first
 * tests change fields of the test token and compare them with the reported information, mechanisms
 * and label. The later ones use a simulated card instead, and replace the card manager's
 * identifier or stored records before asking for them.
 */
#include "Support/ModuleTest.h"
#include "sim/CardManager.h"

namespace vk::test {
namespace {

using SlotToken = TestTokenTest;

TEST_F(SlotToken, InfoCountsSessionsAndIsWriteProtectedUntilLogin)
{
    const Session second;
    const Session readOnly(0, kReadOnly);
    const CK_TOKEN_INFO info = Token().Info();
    EXPECT_EQ(Unpadded(info.label), "Test token");
    EXPECT_EQ(AsText(info.manufacturerID), "Norveth R.D.                    ");
    EXPECT_EQ(AsText(info.model), std::string(16, ' '));
    EXPECT_EQ(info.hardwareVersion.major, 1);
    // The fixture's session, the second one and the read-only one make 3, of which 2 can write.
    EXPECT_THAT(
        (std::vector{info.ulMaxSessionCount, info.ulSessionCount, info.ulMaxRwSessionCount, info.ulRwSessionCount}),
        testing::ElementsAre(128, 3, 128, 2));
    // The flag is added to those of the token while nobody is logged in, and it goes away with the
    // login.
    EXPECT_EQ(info.flags, token.flags | CKF_WRITE_PROTECTED);

    session.Login();
    EXPECT_EQ(Token().Info().flags, token.flags);
}

TEST_F(SlotToken, MechanismsOfTheDriverReplaceThoseOfSoftware)
{
    const size_t software = Token().Mechanisms().size();
    // Software offers AES-CBC already, so the driver's entry takes its place, while RSA is new.
    // Two entries thus lengthen the list by one, and the reported flags and key sizes are the
    // driver's own, not a mixture.
    token.mechanisms = {{CKM_AES_CBC, 32, 32, CKF_HW | CKF_DECRYPT}, {CKM_RSA_PKCS, 1024, 2048, CKF_SIGN}};
    Restart();

    std::vector<CK_MECHANISM_TYPE> list = Token().Mechanisms();
    EXPECT_EQ(list.size(), software + 1);
    EXPECT_TRUE(std::ranges::is_sorted(list));
    EXPECT_EQ(Token().MechanismInfo(CKM_AES_CBC).flags, CKF_HW | CKF_DECRYPT);
    EXPECT_EQ(Token().MechanismInfo(CKM_AES_CBC).ulMinKeySize, 32u);
    EXPECT_FAILS(CKR_MECHANISM_INVALID, Token().MechanismInfo(CKM_DSA));

    // Room for one entry too few: the call must refuse and put the needed number into count.
    auto count = static_cast<CK_ULONG>(software);
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, C_GetMechanismList(0, list.data(), &count));
    EXPECT_EQ(count, software + 1);
}

TEST_F(SlotToken, LabelIsCheckedAndPadded)
{
    Token().Control(VK_CTRL_SET_LABEL, Text("Mine"));
    EXPECT_EQ(token.label, Text("Mine                            "));

    EXPECT_FAILS(CKR_DATA_LEN_RANGE, Token().Control(VK_CTRL_SET_LABEL, Bytes(33, 'x')));
    EXPECT_RV(CKR_ARGUMENTS_BAD, C_vkCtrl(0, VK_CTRL_SET_LABEL, Ptr("x"), nullptr));
    // An expired PIN stops the label before the driver is called, as do the other refusals, so the
    // first call remains the only one counted.
    token.pinExpired = true;
    EXPECT_FAILS(CKR_PIN_EXPIRED, Token().Control(VK_CTRL_SET_LABEL, Text("Other")));
    EXPECT_EQ(token.Count("SetTokenLabel"), 1u);
}

class SlotCardManager : public ModuleTest
{
public:
    // The member initializers run before this body, so the card is already in the reader when the
    // module starts. The card must also stay declared before the manager, which is taken from it.
    SlotCardManager() { Initialize(); }

    // The text must not be longer than the size, or the subtraction would wrap around.
    static std::string Padded(std::string text, size_t size) { return text.append(size - text.size(), '\0'); }

    sim::Card& card = Insert(MakeTestCard(sim::Protocol::T0));
    sim::CardManager& manager = card.Get<sim::CardManager>();
};

TEST_F(SlotCardManager, TextAndDateAreBounded)
{
    // A record is a tag, a length and a value. In the first row 01 02 41 42 gives the text "AB",
    // and 02 04 65 53 F1 00 is 1,700,000,000 seconds after 1970, the date 20231114. A fifth date
    // byte is ignored and three bytes give no date. A text of 0x28, or 40, bytes is cut to 32.
    const struct
    {
        std::string records;
        std::string text;
        std::string date;
    } cases[] = {
        {"01 02 41 42  02 04 65 53 F1 00", "AB", "20231114"},
        {"02 04 00 00 00 00", "", "19700101"},
        {"02 05 FF FF FF FF 01", "", "21060207"},
        {"01 01 41  02 03 65 53 F1", "A", ""},
        {"01 28" + std::string(80, '4'), std::string(32, 'D'), ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.records);
        manager.issuerData = sim::Copy(Hex(row.records));
        IsdData data;
        // Filled with a pattern so that bytes the call leaves unwritten show up in the comparison
        // with zero padding.
        std::memset(&data, 0xEE, sizeof data);
        Token().ControlRecord(VK_CTRL_GET_ISD_DATA, data);
        EXPECT_EQ(AsText(data.text), Padded(row.text, 32));
        EXPECT_EQ(AsText(data.productionDate), Padded(row.date, 8));
    }
}

TEST_F(SlotCardManager, OlderIdentifierServesAndFailuresAreTold)
{
    manager.aid = sim::FromHex(sim::CardManager::kOlderAid);
    EXPECT_EQ(AsText(Token().Query<IsdData>(VK_CTRL_GET_ISD_DATA).productionDate), "20231114");

    // The record promises five bytes and holds one. Broken or absent data counts as a failure,
    // whereas a card without a known identifier does not support the request at all.
    manager.issuerData = sim::FromHex("01 05 41");
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Token().Query<IsdData>(VK_CTRL_GET_ISD_DATA));
    manager.issuerData.reset();
    EXPECT_FAILS(CKR_FUNCTION_FAILED, Token().Query<IsdData>(VK_CTRL_GET_ISD_DATA));
    manager.aid = sim::FromHex("A0 00 00 09 99 00 00");
    EXPECT_FAILS(CKR_FUNCTION_NOT_SUPPORTED, Token().Query<IsdData>(VK_CTRL_GET_ISD_DATA));

    card.ClearCommands();
    CK_ULONG length = 0;
    // Asking for the size alone, 32 bytes of text and 8 of date, must not send the card anything.
    EXPECT_RV(CKR_OK, C_vkCtrl(0, VK_CTRL_GET_ISD_DATA, nullptr, &length));
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(card.CountCommands(), 0u);
}

} // namespace
} // namespace vk::test
