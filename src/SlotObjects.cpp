// Creating, destroying, reading, changing and finding objects.
#include "AttributeFactory.h"
#include "Operations/SearchOperation.h"
#include "Slot.h"

#include <algorithm>
#include <utility>

namespace vk {

namespace {

// GetAttributeValue withholds these from a key that hides its material. The modulus and the public
// exponent are not among them, so they stay readable on a sensitive private key.
constexpr CK_ATTRIBUTE_TYPE kKeyMaterial[] = {CKA_VALUE,      CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                              CKA_EXPONENT_1, CKA_EXPONENT_2,       CKA_COEFFICIENT};

// An object with any of these values refuses every change.
constexpr std::pair<CK_ATTRIBUTE_TYPE, bool> kReadOnlyMarks[] = {
    {CKA_MODIFIABLE, false}, {CKA_SENSITIVE, true}, {CKA_WRAP_WITH_TRUSTED, true}, {CKA_EXTRACTABLE, false}};

bool IsKeyMaterial(CK_ATTRIBUTE_TYPE type)
{
    return std::ranges::find(kKeyMaterial, type) != std::end(kKeyMaterial);
}

// By what the key reports, defaults included: a key that reads as sensitive must also behave so.
bool HidesKeyMaterial(const AppletObject& object, const AttributeList& attributes)
{
    const CK_OBJECT_CLASS objectClass = attributes.GetAttributeLong(CKA_CLASS);
    // One mark is enough: a key with CKA_SENSITIVE false but CKA_EXTRACTABLE false is hidden too.
    // Other classes never are, so the CKA_VALUE of a certificate stays readable.
    return (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY) &&
           (object.HasAttributeBool(CKA_SENSITIVE, true) || object.HasAttributeBool(CKA_EXTRACTABLE, false));
}

CK_RV Refuse(CK_ATTRIBUTE& record, CK_RV reason)
{
    // The call returns a single code for many records, so this length is how the caller tells
    // which of them failed.
    record.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return reason;
}

CK_RV AnswerLength(CK_ATTRIBUTE& record, size_t length)
{
    // A null pValue asks for the size and succeeds whatever ulValueLen holds. With a buffer of 128
    // bytes for a value of 256, the record is refused and does not learn the needed size.
    if (record.pValue && record.ulValueLen < length)
        return Refuse(record, CKR_BUFFER_TOO_SMALL);
    record.ulValueLen = static_cast<CK_ULONG>(length);
    return CKR_OK;
}

CK_RV AnswerBytes(CK_ATTRIBUTE& record, ByteView value)
{
    const CK_RV rv = AnswerLength(record, value.size());
    // AnswerLength has already made sure that the buffer holds the whole value, so the copy needs
    // no check of its own.
    if (rv == CKR_OK && record.pValue)
        CopyTo({static_cast<uint8_t*>(record.pValue), value.size()}, value);
    return rv;
}

// Answers from an attribute that is present. A template goes into the caller's own array of records, each of which
// receives its type and is then answered like any other.
CK_RV AnswerStored(CK_ATTRIBUTE& record, const AttributeList& attributes)
{
    if (!IsTemplateAttribute(record.type))
        return AnswerBytes(record, attributes.GetAttribute(record.type));

    const std::optional<AttributeList> members = attributes.GetTemplateAttribute(record.type);
    if (!members)
        return Refuse(record, CKR_ATTRIBUTE_TYPE_INVALID);
    // The length is that of the record array, not of the values: three members need 3 *
    // sizeof(CK_ATTRIBUTE) bytes. A size query ends here, before any member is looked at.
    CK_RV result = AnswerLength(record, members->size() * sizeof(CK_ATTRIBUTE));
    if (result != CKR_OK || !record.pValue)
        return result;

    auto* memberRecord = static_cast<CK_ATTRIBUTE*>(record.pValue);
    // Only the type of a member record is written beforehand. Its pValue and ulValueLen must
    // already be set by the caller, since they decide between a size query and a copy. A member
    // that fails does not stop the others, and the last failure is the one returned.
    for (const auto& member : *members) {
        memberRecord->type = member.first;
        if (const CK_RV rv = AnswerStored(*memberRecord++, *members); rv != CKR_OK)
            result = rv;
    }
    return result;
}

CK_RV Answer(CK_ATTRIBUTE& record, const AppletObject& object, const AttributeList& attributes)
{
    if (attributes.HasAttribute(record.type))
        return AnswerStored(record, attributes);

    // What the attribute list lacks may still be reported by the object itself. Only when both
    // have nothing is the type invalid for this object.
    const std::optional<Bytes> value = object.GetReportedAttribute(record.type);
    return value ? AnswerBytes(record, *value) : Refuse(record, CKR_ATTRIBUTE_TYPE_INVALID);
}

bool IsFound(const AppletObject& object, const AttributeList& searchTemplate, CK_USER_TYPE user)
{
    // Private objects are left out silently for everyone but the normal user, the security officer
    // included; the search does not fail because of them.
    if (user != CKU_USER && object.HasAttributeBool(CKA_PRIVATE, true))
        return false;
    if (!searchTemplate.empty())
        return object.Contains(searchTemplate);
    // An empty template finds everything except hardware features and mechanisms. Those turn up
    // only when a template that is not empty matches them.
    return !object.HasAttributeLong(CKA_CLASS, CKO_HW_FEATURE) && !object.HasAttributeLong(CKA_CLASS, CKO_MECHANISM);
}

} // namespace

ObjectPtr Slot::GetObject(CK_OBJECT_HANDLE hObject) const
{
    // The pointer is copied out under the lock and shares ownership, so the object outlives its
    // removal from the table by another thread. The login check then runs without the lock.
    ObjectPtr object;
    {
        const RWLock::ReadGuard guard(m_ObjectLock);
        object = m_Objects.Find(hObject);
    }
    Require(object, CKR_OBJECT_HANDLE_INVALID);
    Require(object->IsAccessible(m_pLoginState->GetUserType()), CKR_USER_NOT_LOGGED_IN);
    return object;
}

CK_OBJECT_HANDLE Slot::AddObjects(const SessionState& session, std::initializer_list<ObjectPtr> objects)
{
    const RWLock::WriteGuard guard(m_ObjectLock);
    // The whole list is checked before anything is added, so a refused second object does not
    // leave the first one in the table. The write lock spans both the checks and the addition.
    for (const ObjectPtr& object : objects) {
        Assert(object, "pObject");
        // Nothing would ever remove the object of a session that was closed meanwhile.
        Require(!object->IsSessionObject() || m_Sessions.IsStillOpen(session), CKR_SESSION_CLOSED);
    }
    return m_Objects.Add(session.serial, objects);
}

void Slot::RemoveObject(CK_OBJECT_HANDLE hObject)
{
    const RWLock::WriteGuard guard(m_ObjectLock);
    m_Objects.Remove(hObject);
}

void Slot::SyncObjects()
{
    // The reader's transaction comes first: drivers look up objects inside theirs.
    const std::unique_ptr<AppletFSReader> reader = GetApplet().CreateFSReader();
    // Refreshing happens before the write lock is taken, so other threads can go on looking up
    // handles meanwhile.
    reader->Refresh();

    const RWLock::WriteGuard guard(m_ObjectLock);
    m_Objects.Sync(*reader);
}

CK_OBJECT_HANDLE Slot::CreateObject(CK_SESSION_HANDLE hSession, const AttributeList& objectTemplate)
{
    const SessionState session = CheckTemplateAccess(hSession, objectTemplate);
    // The lock lives to the end of this statement, so a token object is created on the card and
    // entered in the table under one lock.
    if (const CardLock card = LockCardIfToken(objectTemplate))
        return AddObjects(session, {GetApplet().CreateObject(objectTemplate)});

    // A session object exists in memory only. The applet does not create it, so its template has
    // to be checked explicitly.
    GetApplet().CheckObjectTemplate(objectTemplate);
    return AddObjects(session, {std::make_shared<AppletObject>(objectTemplate)});
}

void Slot::DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    const ObjectPtr object = GetObject(hObject);
    CheckObjectAccess(hSession, *object, Access::Change);
    Require(GetApplet().CanDestroyObject(object), CKR_OBJECT_HANDLE_INVALID);

    // Declared outside the branch so that the card stays locked until the handle is gone from the
    // table. For a session object it stays empty.
    CardLock card;
    if (!object->IsSessionObject()) {
        card = LockCard();
        // Looked up again: while we waited, its place on the card may have passed to another object.
        GetApplet().DestroyObject(GetObject(hObject));
    }
    // The handle goes last: if the card refuses the deletion, the exception leaves the object in
    // the table.
    RemoveObject(hObject);
}

void Slot::GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, std::span<CK_ATTRIBUTE> records)
{
    const ObjectPtr object = GetObject(hObject);
    CheckObjectAccess(hSession, *object, Access::Use);

    const AttributeList attributes = object->GetAttributes();
    const bool hidden = HidesKeyMaterial(*object, attributes);
    CK_RV result = CKR_OK;
    // Every record is answered even after a failure. Asking a hidden key for CKA_VALUE and
    // CKA_LABEL marks the first unavailable, still answers the second, and fails with
    // CKR_ATTRIBUTE_SENSITIVE. If several records fail, the last code wins.
    for (CK_ATTRIBUTE& record : records) {
        const CK_RV rv = hidden && IsKeyMaterial(record.type) ? Refuse(record, CKR_ATTRIBUTE_SENSITIVE)
                                                              : Answer(record, *object, attributes);
        if (rv != CKR_OK)
            result = rv;
    }
    Require(result == CKR_OK, result);
}

void Slot::SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, const AttributeList& changes)
{
    const ObjectPtr object = GetObject(hObject);
    CheckObjectAccess(hSession, *object, Access::Change);
    for (const auto& [type, value] : kReadOnlyMarks)
        Require(!object->HasAttributeBool(type, value), CKR_ATTRIBUTE_READ_ONLY);

    CardLock card;
    // An object without an ID has no place on the card, so only its attributes in memory change.
    if (!object->GetID().IsEmpty()) {
        card = LockCard();
        // Looked up again, as in DestroyObject.
        const ObjectPtr current = GetObject(hObject);
        // Rewriting can move the object, even when it fails, to a place that another program has freed.
        const AppletObjectID place = current->GetID();
        // This runs on success and on an exception alike, and still under the card lock, because
        // the lock belongs to the outer scope.
        const ScopeExit afterMove([&] {
            if (!current->GetID().IsEqual(place)) {
                const RWLock::WriteGuard guard(m_ObjectLock);
                m_Objects.RemoveDisplaced(current);
            }
        });
        GetApplet().SetAttributeValue(current, changes);
    }
    // Memory follows the card: if the card write throws, these attributes stay as they were.
    object->MergeAttributes(changes);
}

void Slot::FindObjectsInit(CK_SESSION_HANDLE hSession, const AttributeList& searchTemplate)
{
    // The table is brought up to date with the card first, so the search does not run over a stale
    // list.
    SyncObjects();

    const CK_USER_TYPE user = m_pLoginState->GetUserType();
    std::vector<CK_OBJECT_HANDLE> handles;
    {
        const RWLock::ReadGuard guard(m_ObjectLock);
        // The matches are fixed here. Objects created after this call do not appear in the running
        // search.
        handles = m_Objects.Select([&](const AppletObject& object) { return IsFound(object, searchTemplate, user); });
    }
    Log("%s: Found %d object(s)\n", handles.size());
    m_Sessions.SetOperation(hSession, OperationType::Find, std::make_unique<SearchOperation>(std::move(handles)));
}

CK_ULONG Slot::FindObjects(CK_SESSION_HANDLE hSession, std::span<CK_OBJECT_HANDLE> handles)
{
    const SessionManager::HeldOperation search = m_Sessions.GetOperation(hSession, OperationType::Find);
    // The search is not ended here, whatever number of handles comes back; that is left to
    // FindObjectsFinal.
    return static_cast<CK_ULONG>(search.As<SearchOperation>().GetNext(handles));
}

void Slot::FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    SessionManager::HeldOperation search = m_Sessions.GetOperation(hSession, OperationType::Find);
    m_Sessions.EndOperation(search);
}

} // namespace vk
