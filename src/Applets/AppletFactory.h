// Turns the applet types that the probe found on a card into drivers. Nothing else in the module names a driver.
#pragma once

#include <vkPKCS11.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace vk {

class Applet;
class LoginState;
class ProtectedAuthentification;
class SCSender;

// One of the VK_APPLET_ codes.
using AppletType = CK_ULONG;

class AppletFactory
{
public:
    // Runs inside a card transaction. Null or a throw means that the card has no such applet for us.
    using Creator =
        std::function<std::shared_ptr<Applet>(const std::shared_ptr<SCSender>&, const std::shared_ptr<LoginState>&,
                                              const std::shared_ptr<ProtectedAuthentification>&)>;

    AppletFactory();

    // Replaces the type's creator, if it has one; `name` is for the log. Not while the slot manager runs.
    void AddCreator(AppletType type, Creator creator, std::string name = "class Applet");

    void ExcludeType(AppletType type) { m_Excluded.insert(type); }
    void ClearExcludedTypes() { m_Excluded.clear(); }

    // The driver for the lowest candidate that yields one, which then leaves `candidates`; else null.
    std::shared_ptr<Applet> CreateApplet(const std::shared_ptr<SCSender>& scComm,
                                         const std::shared_ptr<LoginState>& pLoginState,
                                         const std::shared_ptr<ProtectedAuthentification>& pProtectedAuthentification,
                                         std::set<AppletType>& candidates) const;

private:
    struct Driver
    {
        std::string name;
        Creator create;
    };

    std::set<AppletType> m_Excluded;
    std::map<AppletType, Driver> m_Drivers;
};

} // namespace vk
