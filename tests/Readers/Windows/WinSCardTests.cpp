/*
 * Makes the start of a transaction fail with each of two invalid-argument codes and expects one
 * reconnect to cure each.
 */
#include "Readers/ConnectedCard.h"

namespace vk::test {
namespace {

using WinSCard = ConnectedCard;

TEST_F(WinSCard, InvalidArgumentAtTheStartOfATransactionIsCuredByReconnecting)
{
    for (const long code : {SCARD_E_INVALID_PARAMETER, SCARD_E_INVALID_VALUE}) {
        service::Fail(Call::BeginTransaction, code);
        Transact();
    }
    EXPECT_EQ(service::CallCount(Call::Reconnect), 2U);
}

} // namespace
} // namespace vk::test
