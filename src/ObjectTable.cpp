#include "ObjectTable.h"

#include <algorithm>

namespace vk {

ObjectPtr ObjectTable::Find(CK_OBJECT_HANDLE handle) const
{
    const auto found = m_Objects.find(handle);
    return found == m_Objects.end() ? nullptr : found->second.object;
}

CK_OBJECT_HANDLE ObjectTable::HandleOf(const ObjectPtr& object) const
{
    const auto found = std::ranges::find_if(m_Objects, [&](const auto& item) { return item.second.object == object; });
    return found == m_Objects.end() ? CK_INVALID_HANDLE : found->first;
}

CK_OBJECT_HANDLE ObjectTable::FindByID(const AppletObjectID& id) const
{
    if (id.IsEmpty())
        return CK_INVALID_HANDLE;
    const auto found =
        std::ranges::find_if(m_Objects, [&](const auto& item) { return item.second.object->GetID().IsEqual(id); });
    return found == m_Objects.end() ? CK_INVALID_HANDLE : found->first;
}

std::vector<CK_OBJECT_HANDLE> ObjectTable::Select(const std::function<bool(const AppletObject&)>& matches) const
{
    std::vector<CK_OBJECT_HANDLE> handles;
    for (const auto& [handle, entry] : m_Objects) {
        if (matches(*entry.object))
            handles.push_back(handle);
    }
    return handles;
}

CK_OBJECT_HANDLE ObjectTable::Add(SessionSerial session, std::initializer_list<ObjectPtr> objects)
{
    // The card gives out only free places, so another program has deleted whatever we remember in this one. The old
    // handle must not come to mean the new object.
    for (const ObjectPtr& object : objects) {
        if (!object->IsSessionObject())
            Remove(FindByID(object->GetID()));
    }

    const CK_OBJECT_HANDLE first = m_LastHandle + 1;
    for (const ObjectPtr& object : objects)
        Enter(object->IsSessionObject() ? session : kNoSession, object);
    return first;
}

void ObjectTable::Enter(SessionSerial owner, const ObjectPtr& object)
{
    const CK_OBJECT_HANDLE handle = ++m_LastHandle;
    if (handle == CK_INVALID_HANDLE || !m_Objects.try_emplace(handle, Entry{object, owner}).second) {
        Log("%s: Cannot add object to object map\n");
        Raise(CKR_GENERAL_ERROR);
    }
    if (owner != kNoSession)
        m_SessionObjects.emplace(owner, handle);
}

void ObjectTable::Sync(AppletFSReader& reader)
{
    ObjectIdSet known;
    std::vector<CK_OBJECT_HANDLE> gone;
    for (const auto& [handle, entry] : m_Objects) {
        if (entry.object->IsSessionObject())
            continue;
        if (reader.IsObjectValid(entry.object))
            known.insert(entry.object->GetID());
        else
            gone.push_back(handle);
    }
    for (const CK_OBJECT_HANDLE handle : gone)
        Remove(handle);

    reader.ReadNewObjects(known, [this](const ObjectPtr& object) {
        Assert(object, "pObject");
        if (!object->GetID().IsEmpty() || HandleOf(object) == CK_INVALID_HANDLE)
            Enter(kNoSession, object);
    });
}

void ObjectTable::Remove(CK_OBJECT_HANDLE handle)
{
    if (const auto node = m_Objects.extract(handle))
        m_SessionObjects.erase({node.mapped().owner, handle});
}

void ObjectTable::RemoveDisplaced(const ObjectPtr& object)
{
    const AppletObjectID id = object->GetID();
    const auto isDisplaced = [&](const AppletObject& other) {
        return &other != object.get() && !other.IsSessionObject() && other.GetID().IsEqual(id);
    };
    for (const CK_OBJECT_HANDLE handle : Select(isDisplaced))
        Remove(handle);
}

void ObjectTable::RemoveSessionObjects(SessionSerial session)
{
    auto owned = m_SessionObjects.lower_bound({session, CK_INVALID_HANDLE});
    while (owned != m_SessionObjects.end() && owned->first == session) {
        m_Objects.erase(owned->second);
        owned = m_SessionObjects.erase(owned);
    }
}

void ObjectTable::RemoveAll()
{
    m_Objects.clear();
    m_SessionObjects.clear();
}

} // namespace vk
