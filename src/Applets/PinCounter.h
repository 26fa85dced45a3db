// How a card counts wrong PINs, and what CK_TOKEN_INFO says of that.
#pragma once

#include <vkPKCS11.h>

#include <cstdint>

namespace vk {

struct PinCounter
{
    uint8_t failed = 0;
    uint8_t allowed = 0;

    constexpr CK_FLAGS ToFlags(CK_FLAGS countLow, CK_FLAGS finalTry, CK_FLAGS locked) const
    {
        return (failed != 0 ? countLow : 0) | (failed + 1 == allowed ? finalTry : 0) | (failed == allowed ? locked : 0);
    }
};

constexpr CK_FLAGS PinFlags(PinCounter user, PinCounter securityOfficer)
{
    return user.ToFlags(CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED) |
           securityOfficer.ToFlags(CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
}

} // namespace vk
