// The sender on WinSCard, which has more ways than one to say that a card needs reconnecting.
#include "SC/WinSCard/WinSCardSender.h"

namespace vk {

namespace {

class WindowsSender final : public WinSCardSender
{
public:
    using WinSCardSender::WinSCardSender;

private:
    bool NeedsReconnect(LONG result) const override
    {
        if (result != SCARD_E_INVALID_PARAMETER && result != SCARD_E_INVALID_VALUE)
            return WinSCardSender::NeedsReconnect(result);
        Log("%s: Vista work around. Error code: 0x%x\n", result);
        return true;
    }
};

} // namespace

std::shared_ptr<SCSender> CreateSender(const std::shared_ptr<SCManager>& manager, const std::string& readerName)
{
    return std::make_shared<WindowsSender>(manager, readerName);
}

} // namespace vk
