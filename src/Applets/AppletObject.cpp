#include "Applets/AppletObject.h"

#include "AttributeFactory.h"

#include "Tools/Error.h"

#include <algorithm>

namespace vk {

namespace {

template <class Value>
bool HasValue(const std::optional<Bytes>& bytes, Value value, Value (*convert)(ByteView), LogFormat complaint,
              CK_ATTRIBUTE_TYPE type)
{
    try {
        return bytes && convert(*bytes) == value;
    } catch (const Error&) {
        Log(complaint, type);
        throw;
    }
}

} // namespace

AppletObject::AppletObject(AttributeList attributes, AppletObjectID id)
    : m_IDs{std::move(id)}, m_Attributes(std::move(attributes))
{
}

const AppletObjectID& AppletObject::GetID() const
{
    const RWLock::ReadGuard guard(m_Lock);
    return m_IDs.front();
}

void AppletObject::SetID(AppletObjectID id)
{
    const RWLock::WriteGuard guard(m_Lock);
    if (!id.IsEqual(m_IDs.front()))
        m_IDs.push_front(std::move(id));
}

AttributeList AppletObject::GetAttributes() const
{
    const RWLock::ReadGuard guard(m_Lock);
    return m_Attributes;
}

Bytes AppletObject::GetAttribute(CK_ATTRIBUTE_TYPE type, bool mustExist) const
{
    const RWLock::ReadGuard guard(m_Lock);
    return m_Attributes.GetAttribute(type, mustExist);
}

CK_ULONG AppletObject::GetAttributeLong(CK_ATTRIBUTE_TYPE type) const
{
    const RWLock::ReadGuard guard(m_Lock);
    return m_Attributes.GetAttributeLong(type);
}

CK_OBJECT_CLASS AppletObject::GetClass() const
{
    return GetAttributeLong(CKA_CLASS);
}

bool AppletObject::HasAttribute(CK_ATTRIBUTE_TYPE type) const
{
    const RWLock::ReadGuard guard(m_Lock);
    return m_Attributes.HasAttribute(type);
}

bool AppletObject::Contains(const AttributeList& attributes) const
{
    return std::ranges::all_of(
        attributes, [this](const auto& wanted) { return GetReportedAttribute(wanted.first) == wanted.second; });
}

std::optional<Bytes> AppletObject::GetDefaultAttribute(CK_ATTRIBUTE_TYPE type) const
{
    if (type == CKA_MODIFIABLE || type == CKA_COPYABLE)
        return BoolToBytes(true);
    if (type == CKA_SENSITIVE && HasAttributeLong(CKA_CLASS, CKO_SECRET_KEY))
        return BoolToBytes(false);
    return GetClassDefaultAttribute(type);
}

std::optional<Bytes> AppletObject::GetReportedAttribute(CK_ATTRIBUTE_TYPE type) const
{
    {
        const RWLock::ReadGuard guard(m_Lock);
        if (const Bytes* stored = m_Attributes.FindAttribute(type))
            return *stored;
    }
    if (std::optional<Bytes> value = GetDefaultAttribute(type))
        return value;
    const RWLock::ReadGuard guard(m_Lock);
    return AttributeFactory::GetDefaultValue(m_Attributes, type);
}

bool AppletObject::HasAttributeBool(CK_ATTRIBUTE_TYPE type, bool value) const
{
    return HasValue(GetReportedAttribute(type), value, BytesToBool, "%s: HasAttributeBool with type 0x%X\n", type);
}

bool AppletObject::HasAttributeLong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) const
{
    return HasValue(GetReportedAttribute(type), value, BytesToLong, "%s: HasAttributeLong with type 0x%X\n", type);
}

bool AppletObject::IsSessionObject() const
{
    return !HasAttributeBool(CKA_TOKEN, true);
}

bool AppletObject::IsAccessible(CK_USER_TYPE userType) const
{
    return !HasAttributeBool(CKA_PRIVATE, true) || CheckUserAccess(userType);
}

void AppletObject::SetAttributes(AttributeList attributes)
{
    const RWLock::WriteGuard guard(m_Lock);
    m_Attributes = std::move(attributes);
}

void AppletObject::SetAttribute(CK_ATTRIBUTE_TYPE type, ByteView value)
{
    const RWLock::WriteGuard guard(m_Lock);
    m_Attributes.SetAttribute(type, value);
}

void AppletObject::SetAttributeBool(CK_ATTRIBUTE_TYPE type, bool value)
{
    SetAttribute(type, BoolToBytes(value));
}

void AppletObject::SetAttributeLong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    SetAttribute(type, LongToBytes(value));
}

void AppletObject::MergeAttributes(const AttributeList& attributes)
{
    const RWLock::WriteGuard guard(m_Lock);
    m_Attributes.Merge(attributes);
}

bool AppletObject::CheckUserAccess(CK_USER_TYPE userType) const
{
    return userType == CKU_USER;
}

std::optional<Bytes> AppletObject::GetClassDefaultAttribute(CK_ATTRIBUTE_TYPE) const
{
    return std::nullopt;
}

} // namespace vk
