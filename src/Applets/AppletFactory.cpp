#include "Applets/AppletFactory.h"

#include "Applets/Applet.h"
#include "Applets/DataStore/DataStore.h"
#include "Applets/Ferrox/Ferrox1.h"
#include "Applets/Ferrox2/Ferrox2.h"
#include "Applets/Quarn/Quarn.h"
#include "Tools/Error.h"

namespace vk {

namespace {

// The creator of a driver whose constructor takes the three shared objects.
template <class Driver, class PresenceCheck>
AppletFactory::Creator CreatorOf(PresenceCheck isAppletPresent)
{
    return [isAppletPresent](const auto& scComm, const auto& pLoginState,
                             const auto& pProtectedAuthentification) -> std::shared_ptr<Applet> {
        if (!isAppletPresent(scComm))
            return nullptr;
        return std::make_shared<Driver>(scComm, pLoginState, pProtectedAuthentification);
    };
}

} // namespace

AppletFactory::AppletFactory()
{
    m_Drivers = {
        {VK_APPLET_FX2, {"class FX2::Ferrox2", CreatorOf<FX2::Ferrox2>(FX2::Apdu::IsAppletPresent)}},
        {VK_APPLET_FX1, {"class FX1::Ferrox1", CreatorOf<FX1::Ferrox1>(FX1::Ferrox1::IsAppletPresent)}},
        {VK_APPLET_QUARN, {"class Quarn", CreatorOf<Quarn>(Quarn::IsAppletPresent)}},
        {VK_APPLET_DATASTORE,
         {"class DataStore::DataStore", CreatorOf<DataStore::DataStore>(DataStore::Apdu::IsAppletPresent)}},
    };
}

void AppletFactory::AddCreator(AppletType type, Creator creator, std::string name)
{
    m_Drivers[type] = {std::move(name), std::move(creator)};
}

std::shared_ptr<Applet>
AppletFactory::CreateApplet(const std::shared_ptr<SCSender>& scComm, const std::shared_ptr<LoginState>& pLoginState,
                            const std::shared_ptr<ProtectedAuthentification>& pProtectedAuthentification,
                            std::set<AppletType>& candidates) const
{
    Assert(scComm, "scComm");
    Assert(pLoginState, "pLoginState");
    for (const AppletType type : candidates) {
        const auto driver = m_Drivers.find(type);
        if (driver == m_Drivers.end() || m_Excluded.contains(type))
            continue;
        try {
            const ScopedTransaction transaction(scComm);
            if (auto applet = driver->second.create(scComm, pLoginState, pProtectedAuthentification)) {
                Log("%s: Applet %s created for reader %s\n", driver->second.name, scComm->GetReaderName());
                candidates.erase(type);
                return applet;
            }
        } catch (...) {
            // The card's other applets may still work.
        }
        Log("%s: Applet %s cannot be created for reader %s\n", driver->second.name, scComm->GetReaderName());
    }
    return nullptr;
}

} // namespace vk
