// A token or session object. Threads share it, so its readers hand out copies.
#pragma once

#include "Applets/AppletObjectID.h"
#include "AttributeList.h"
#include "Tools/RWLock.h"

#include <forward_list>
#include <functional>
#include <memory>
#include <optional>

namespace vk {

class AppletObject
{
public:
    explicit AppletObject(AttributeList attributes, AppletObjectID id = {});
    virtual ~AppletObject() = default;

    // The reference lasts as long as the object.
    const AppletObjectID& GetID() const;
    // For an object that gets its place on the card after it was made, or that the card has moved.
    void SetID(AppletObjectID id);

    AttributeList GetAttributes() const;
    // Hands the attributes to `read` under the object's lock, for a reader that takes a few of them and would pay more
    // for a copy of all than for its own work. `read` must not call the object again.
    template <class Read>
    auto ReadAttributes(Read&& read) const
    {
        const RWLock::ReadGuard guard(m_Lock);
        return read(static_cast<const AttributeList&>(m_Attributes));
    }
    Bytes GetAttribute(CK_ATTRIBUTE_TYPE type, bool mustExist = true) const;
    CK_ULONG GetAttributeLong(CK_ATTRIBUTE_TYPE type) const;
    CK_OBJECT_CLASS GetClass() const;
    bool HasAttribute(CK_ATTRIBUTE_TYPE type) const;
    // Whether the object reports every one of these values, defaults included: a search finds, and a wrapping key's
    // template admits, what a caller would read.
    bool Contains(const AttributeList& attributes) const;

    // What an absent attribute counts as, if anything, before the defaults that every object of its class has.
    std::optional<Bytes> GetDefaultAttribute(CK_ATTRIBUTE_TYPE type) const;
    // What the object reports for the attribute: its value, or else either default. The next four go by it, so that
    // every rule sees what a caller reads.
    std::optional<Bytes> GetReportedAttribute(CK_ATTRIBUTE_TYPE type) const;
    bool HasAttributeBool(CK_ATTRIBUTE_TYPE type, bool value) const;
    bool HasAttributeLong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) const;
    bool IsSessionObject() const;
    bool IsAccessible(CK_USER_TYPE userType) const;

    void SetAttributes(AttributeList attributes);
    void SetAttribute(CK_ATTRIBUTE_TYPE type, ByteView value);
    void SetAttributeBool(CK_ATTRIBUTE_TYPE type, bool value);
    void SetAttributeLong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void MergeAttributes(const AttributeList& attributes);

protected:
    // Both run without the object's lock. The first is asked about private objects only.
    virtual bool CheckUserAccess(CK_USER_TYPE userType) const;
    virtual std::optional<Bytes> GetClassDefaultAttribute(CK_ATTRIBUTE_TYPE type) const;

private:
    std::forward_list<AppletObjectID> m_IDs; // the current one first; other threads may still look at a former one
    AttributeList m_Attributes;
    mutable RWLock m_Lock;
};

using ObjectPtr = std::shared_ptr<AppletObject>;

struct KeyPair
{
    ObjectPtr publicKey;
    ObjectPtr privateKey;
};

// Enters a further key of a derivation into the slot and returns its handle.
using KeyCreator = std::function<CK_OBJECT_HANDLE(const ObjectPtr&)>;

} // namespace vk
