// The probe of a newly inserted card: which applets it carries and what its card manager says about it.
#pragma once

#include "SC/SCSender.h"

#include <vkPKCS11.h>

#include <string>
#include <vector>

namespace vk {

struct TokenProperties
{
    Bytes atr;
    std::string isdText;
    std::vector<CK_ULONG> appletTypes; // VK_APPLET_ codes, in the order found
    Bytes cardId;
    uint32_t productionDate = 0;
};

// Runs inside the caller's transaction. What the card does not give stays empty; only a failed exchange throws.
TokenProperties ReadTokenProperties(SCSender& sender);

} // namespace vk
