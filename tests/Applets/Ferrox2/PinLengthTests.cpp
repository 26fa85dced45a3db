/*
 * Checks that unblocking the signature PIN refuses an impossible length, in either of the record's
 * two buffers, before it reads the memory behind the pointer.
 */
#include "Fx2Test.h"
#include "Support/FencedBytes.h"
#include "Tools/Functions.h"

namespace vk::test {
namespace {

using Fx2PinLength = Fx2Test;

TEST_F(Fx2PinLength, SignaturePinIsJudgedBeforeAByteOfItIsRead)
{
    session.Login();
    const FencedBytes pin(Text("123456"));
    // One above the limit, a whole page, and the largest CK_ULONG, while the buffer really holds
    // six bytes.
    for (const CK_ULONG length : {kMaxPinLength + 1, CK_ULONG{4096}, ~CK_ULONG{0}}) {
        SCOPED_TRACE(length);
        EXPECT_FAILS(CKR_PIN_LEN_RANGE,
                     token.ControlRecord(VK_CTRL_FX2_UNBLOCK_PIN, PukInfo{nullptr, 0, pin.data(), length}));
        EXPECT_FAILS(CKR_PIN_LEN_RANGE,
                     token.ControlRecord(VK_CTRL_FX2_UNBLOCK_PIN, PukInfo{pin.data(), length, pin.data(), 6}));
    }

    token.ControlRecord(VK_CTRL_FX2_UNBLOCK_PIN, PukInfo{nullptr, 0, pin.data(), 6});
    EXPECT_EQ(applet.signaturePin.value, sim::FromText("123456"));
}

} // namespace
} // namespace vk::test
