#include "Support/Expect.h"
#include "Support/LogCapture.h"

namespace vk::test {
namespace {

using testing::ElementsAre;

// Support engineers find a failure in a log by these words, misspellings and all.
TEST(Failures, AreLoggedWhereTheyArise)
{
    const LogCapture log(LogLevel::Messages);
    EXPECT_FAILS(CKR_PIN_INCORRECT, Raise(CKR_PIN_INCORRECT, {"src/Applets/Quarn/QuarnAPDU.cpp", 12}));
    EXPECT_FAILS(CKR_GENERAL_ERROR, Assert(false, "pData != 0", {"src/Tools/Functions.cpp", 345}));
    EXPECT_THAT(log.Lines(), ElementsAre("QuarnAPDU.cpp(12): Error code 0xA0 raised in QuarnAPDU.cpp: 12",
                                         "Functions.cpp(345): ASSERTTION FAILED: pData != 0 in Functions.cpp:345"));
}

TEST(Failures, InADestructorAreLoggedAndSwallowed)
{
    const LogCapture log(LogLevel::Messages);
    InDestructor([] { throw std::bad_alloc(); }, {"src/Slot.cpp", 56});
    InDestructor([] { Raise(CKR_DEVICE_REMOVED, {"src/Slot.cpp", 57}); }, {"src/Slot.cpp", 58});
    // The words end without a line feed, as they always have.
    EXPECT_THAT(log.Text(), testing::EndsWith("\tSlot.cpp(58): Exception in destructor!!!"));
    EXPECT_THAT(log.Text(), testing::HasSubstr("\tSlot.cpp(56): Exception in destructor!!!"));
}

} // namespace
} // namespace vk::test
