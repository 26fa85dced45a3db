// A slot's objects by handle. A handle that has been dropped is not given out again. The slot does the locking.
#pragma once

#include "Applets/AppletFSReader.h"
#include "SessionManager.h"

#include <map>

namespace vk {

class ObjectTable
{
public:
    // Null for an unknown handle.
    ObjectPtr Find(CK_OBJECT_HANDLE handle) const;
    // CK_INVALID_HANDLE when no object has that place on the card.
    CK_OBJECT_HANDLE HandleOf(const ObjectPtr& object) const;
    CK_OBJECT_HANDLE FindByID(const AppletObjectID& id) const;
    // In ascending order.
    std::vector<CK_OBJECT_HANDLE> Select(const std::function<bool(const AppletObject&)>& matches) const;

    // Enters objects that `session` has just made, under consecutive handles, and returns the first.
    CK_OBJECT_HANDLE Add(SessionSerial session, std::initializer_list<ObjectPtr> objects);
    // Brings the token objects in line with the card.
    void Sync(AppletFSReader& reader);

    void Remove(CK_OBJECT_HANDLE handle);
    // For an object that its driver may have moved: drops what else is remembered in its place on the card.
    void RemoveDisplaced(const ObjectPtr& object);
    void RemoveSessionObjects(SessionSerial session);
    void RemoveAll();

private:
    static constexpr SessionSerial kNoSession = 0;

    struct Entry
    {
        ObjectPtr object;
        SessionSerial owner;
    };

    void Enter(SessionSerial owner, const ObjectPtr& object);

    std::map<CK_OBJECT_HANDLE, Entry> m_Objects;
    std::set<std::pair<SessionSerial, CK_OBJECT_HANDLE>> m_SessionObjects;
    CK_OBJECT_HANDLE m_LastHandle = 0;
};

} // namespace vk
