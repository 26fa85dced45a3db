/*
 * Checks the vendor's additions to the interface, above all which control operations the module
 * handles itself and which it passes to a slot. The tests tell the two apart by using a slot that
 * does not exist and by counting the control calls that reach the token's driver.
 */
#include "API.h"
#include "ProtectedAuthentification.h"
#include "Support/ModuleTest.h"
#include "sim/Biometrics.h"

namespace vk::test {
namespace {

constexpr CK_SLOT_ID kNoSuchSlot = 99;

using Vendor = TestTokenTest;

TEST_F(Vendor, MountInformationIsRefusedWhateverTheSlot)
{
    for (const CK_ULONG operation : {VK_CTRL_SET_MOUNT_INFO, VK_CTRL_GET_MOUNT_INFO}) {
        // The refusal comes before the slot is looked up, or slot 99 would give
        // CKR_SLOT_ID_INVALID.
        EXPECT_FAILS(CKR_FUNCTION_NOT_SUPPORTED, Token(kNoSuchSlot).Control(operation));
        EXPECT_FAILS(CKR_FUNCTION_NOT_SUPPORTED, Token(0).Control(operation));
    }
    EXPECT_EQ(token.Count("Control"), 0u);
}

TEST_F(Vendor, BiometricLibraryAndContextBelongToTheModule)
{
    const sim::Biometrics library(VKSIM_BIO_LIBRARY);
    CK_ULONG context = 0;
    // The two operations want opposite things of the last argument: a context is a bare pointer
    // and must come without a length, while a path needs one.
    EXPECT_RV(CKR_ARGUMENTS_BAD, C_vkCtrl(0, VK_CTRL_BIOMETRIC_SET_CONTEXT, &context, &context));
    EXPECT_RV(CKR_ARGUMENTS_BAD, C_vkCtrl(0, VK_CTRL_BIOMETRIC_SET_LIBRARY, Ptr(library.Path()), nullptr));

    Token(kNoSuchSlot).Control(VK_CTRL_BIOMETRIC_SET_LIBRARY, AsBytes(library.Path()));
    // The null in the second round has to replace the context of the first, not leave it in force.
    for (void* given : std::initializer_list<void*>{&context, nullptr}) {
        ASSERT_RV(CKR_OK, C_vkCtrl(kNoSuchSlot, VK_CTRL_BIOMETRIC_SET_CONTEXT, given, nullptr));
        // Enrolment is started directly on the module's object, just to make the library receive a
        // call that records its context.
        API::Instance().GetSlotManager().GetProtectedAuthentification().GetBIOSupport().EnrollAuto(kReader);
        ASSERT_FALSE(library.calls.empty());
        EXPECT_EQ(library.calls.back().context, given);
    }
}

TEST_F(Vendor, EveryOtherOperationGoesToTheSlot)
{
    EXPECT_FAILS(CKR_SLOT_ID_INVALID, Token(kNoSuchSlot).Control(VK_CTRL_FX2_GET_CHECKSUM));
    // This refusal comes from the token's driver, as the count of one shows.
    EXPECT_FAILS(CKR_FUNCTION_NOT_SUPPORTED, Token(0).Control(VK_CTRL_FX2_GET_CHECKSUM));
    EXPECT_EQ(token.Count("Control"), 1u);

    Token(0).Control(VK_CTRL_SET_LABEL, Text("Renamed"));
    EXPECT_EQ(Token(0).Label(), "Renamed");
}

TEST_F(Vendor, TokenPropertiesNeedNoSlot)
{
    const sim::Card& card = Insert("blank", kSecondReader);
    sim::Bytes atr(card.Atr().size());
    // The buffer has exactly the size of the card's ATR.
    VK_TOKEN_PROPERTIES properties{.pATR = atr.data(), .ulATRLen = Len(atr)};
    ASSERT_RV(CKR_OK, VK_GetTokenProperties(kSecondReader, &properties));
    EXPECT_EQ(atr, card.Atr());
    EXPECT_EQ(GetSlots(), Slots{0});
}

} // namespace
} // namespace vk::test
