// The calls for objects, searches, keys and random numbers. A template passes its rules before its slot is looked up.
#include "API.h"
#include "Slot.h"

namespace vk {

// Supplies the size table of this object and turns the enum into the bool that the factory
// expects. It needs no slot, so a template can be refused without waiting for a card.
void API::CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, EmptyValues emptyValues) const
{
    AttributeFactory::CheckTemplate(m_AttributeSizes, pTemplate, count, emptyValues == EmptyValues::Allowed);
}

AttributeList API::ReadTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, EmptyValues emptyValues) const
{
    // The check has to come first: copying follows the pointer and length in each entry, so an
    // entry that breaks the rules must be refused before its value is read.
    CheckTemplate(pTemplate, count, emptyValues);
    return {pTemplate, count};
}

// The handle is stored only after CreateObject has returned, so on a failure *phObject keeps the
// value that the caller had in it.
CK_RV API::C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                          CK_OBJECT_HANDLE_PTR phObject)
{
    return Guarded([&] {
        // A count of 0 is refused like a null pointer: an object cannot be made from an empty
        // template.
        Require(pTemplate && ulCount && phObject, CKR_ARGUMENTS_BAD);
        const AttributeList object = ReadTemplate(pTemplate, ulCount, EmptyValues::Refused);
        // Judges the copy before the session is looked up. A call with both a bad template and a
        // bad session handle therefore reports the template.
        AttributeFactory::CheckCreateObjectTemplate(object);
        *phObject = SlotOf(hSession)->CreateObject(hSession, object);
    });
}

// Handle 0 is PKCS#11's invalid handle and is refused before a slot is looked up; any other
// unknown handle is for the slot to judge.
CK_RV API::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return Guarded([&] {
        if (!hObject)
            throw Error(CKR_ARGUMENTS_BAD);
        SlotOf(hSession)->DestroyObject(hSession, hObject);
    });
}

// The template is both request and result: values and lengths are written back into the caller's
// entries. It is therefore handed on as the caller's own array, neither copied nor put through
// CheckTemplate.
CK_RV API::C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount)
{
    return Guarded([&] {
        Require(hObject && pTemplate && ulCount, CKR_ARGUMENTS_BAD);
        SlotOf(hSession)->GetAttributeValue(hSession, hObject, {pTemplate, ulCount});
    });
}

CK_RV API::C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount)
{
    return Guarded([&] {
        Require(hObject && pTemplate && ulCount, CKR_ARGUMENTS_BAD);
        // An empty value is accepted here, since a change may clear an attribute.
        const AttributeList changes = ReadTemplate(pTemplate, ulCount, EmptyValues::Allowed);
        // The class and the types decide how an object is read back, from the card too: they never change.
        for (const CK_ATTRIBUTE_TYPE type :
             {CKA_COMPRESSED, CKA_TOKEN, CKA_PRIVATE, CKA_CLASS, CKA_KEY_TYPE, CKA_CERTIFICATE_TYPE})
            Require(!changes.HasAttribute(type), CKR_ATTRIBUTE_READ_ONLY);
        // Reached only when none of the six types above is present. Presence alone is tested, not
        // the value, and one such type refuses the whole call: a template with CKA_LABEL and
        // CKA_TOKEN changes neither, even if CKA_TOKEN repeats the current value.
        SlotOf(hSession)->SetAttributeValue(hSession, hObject, changes);
    });
}

CK_RV API::C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return Guarded([&] {
        // A null template is fine with a count of 0, the standard way to search for all objects. A
        // null template with a count of 2 is refused.
        Require(pTemplate || ulCount == 0, CKR_ARGUMENTS_BAD);
        // With a count of 0 the pointer is not looked at, and the pattern is an empty list.
        // ReadTemplate is called only when there is something to read.
        const AttributeList pattern =
            ulCount ? ReadTemplate(pTemplate, ulCount, EmptyValues::Allowed) : AttributeList();
        SlotOf(hSession)->FindObjectsInit(hSession, pattern);
    });
}

CK_RV API::C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                         CK_ULONG_PTR pulObjectCount)
{
    return Guarded([&] {
        // Both pointers are needed even when ulMaxObjectCount is 0. In that case the count becomes
        // 0 and the call succeeds without looking up the slot, so hSession is not judged.
        Require(phObject && pulObjectCount, CKR_ARGUMENTS_BAD);
        *pulObjectCount = ulMaxObjectCount ? SlotOf(hSession)->FindObjects(hSession, {phObject, ulMaxObjectCount}) : 0;
    });
}

CK_RV API::C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return Guarded([&] { SlotOf(hSession)->FindObjectsFinal(hSession); });
}

CK_RV API::C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                         CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return Guarded([&] {
        Require(pMechanism && pTemplate && ulCount && phKey, CKR_ARGUMENTS_BAD);
        // Not const, unlike the list in C_CreateObject, because the class is added below.
        AttributeList key = ReadTemplate(pTemplate, ulCount, EmptyValues::Refused);
        // Runs before the class is set, so it sees what the caller wrote and not what this method
        // adds.
        AttributeFactory::CheckGenerateKeyTemplate(*pMechanism, key);
        // The kind of call fixes the class. The slot can rely on finding it in the list even if
        // the caller left it out.
        key.SetAttributeLong(CKA_CLASS, CKO_SECRET_KEY);
        *phKey = SlotOf(hSession)->GenerateKey(hSession, *pMechanism, key);
    });
}

CK_RV API::C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                             CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                             CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return Guarded([&] {
        Require(pMechanism && pPublicKeyTemplate && ulPublicKeyAttributeCount && pPrivateKeyTemplate &&
                    ulPrivateKeyAttributeCount && phPublicKey && phPrivateKey,
                CKR_ARGUMENTS_BAD);
        // Both halves pass the width checks before either is copied, so a pair that is broken in both is refused
        // for its values first.
        CheckTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount, EmptyValues::Refused);
        // Without this check the private template would be copied unjudged, because this method
        // uses the plain list constructor and not ReadTemplate.
        CheckTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, EmptyValues::Refused);
        AttributeList publicKey(pPublicKeyTemplate, ulPublicKeyAttributeCount);
        AttributeList privateKey(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
        // The rules for each half depend on the mechanism. The public half is judged first, so its
        // error wins when both halves break them.
        AttributeFactory::CheckGenerateKeyPairPublicTemplate(*pMechanism, publicKey);
        AttributeFactory::CheckGenerateKeyPairPrivateTemplate(*pMechanism, privateKey);
        publicKey.SetAttributeLong(CKA_CLASS, CKO_PUBLIC_KEY);
        privateKey.SetAttributeLong(CKA_CLASS, CKO_PRIVATE_KEY);

        // A half without CKA_TOKEN counts the same as one that has it false. Missing and false
        // pass together; true in one half and missing in the other is refused. Otherwise one key
        // would stay on the token while its partner went away with the session.
        if (publicKey.HasAttributeBool(CKA_TOKEN, true) != privateKey.HasAttributeBool(CKA_TOKEN, true)) {
            Log("%s: Public and private templates must have CKA_TOKEN with same value\n");
            Raise(CKR_TEMPLATE_INCONSISTENT);
        }
        // The two handles are passed by reference and filled in by the slot, where C_GenerateKey
        // stores a returned handle itself.
        SlotOf(hSession)->GenerateKeyPair(hSession, *pMechanism, publicKey, privateKey, *phPublicKey, *phPrivateKey);
    });
}

CK_RV API::C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                     CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    return Guarded([&] {
        Require(pMechanism && hWrappingKey && hKey && pulWrappedKeyLen, CKR_ARGUMENTS_BAD);
        // There is no template to judge here, only the mechanism, and that is done before the slot
        // is taken.
        AttributeFactory::CheckWrapMechanism(*pMechanism);
        // The length goes by reference, so the slot can read the size of the buffer from it and
        // write back the size of the wrapped key.
        SlotOf(hSession)->WrapKey(hSession, *pMechanism, hWrappingKey, hKey, pWrappedKey, *pulWrappedKeyLen);
    });
}

CK_RV API::C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                       CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                       CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return Guarded([&] {
        Require(pMechanism && hUnwrappingKey && pWrappedKey && ulWrappedKeyLen && pTemplate && ulAttributeCount &&
                    phKey,
                CKR_ARGUMENTS_BAD);
        AttributeList key = ReadTemplate(pTemplate, ulAttributeCount, EmptyValues::Refused);
        AttributeFactory::CheckUnwrapKeyTemplate(*pMechanism, key);
        // Set after the check, as in C_GenerateKey. A key unwrapped through this call is handed to
        // the slot as a secret key.
        key.SetAttributeLong(CKA_CLASS, CKO_SECRET_KEY);
        *phKey =
            SlotOf(hSession)->UnwrapKey(hSession, *pMechanism, hUnwrappingKey, {pWrappedKey, ulWrappedKeyLen}, key);
    });
}

CK_RV API::C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return Guarded([&] {
        // phKey is left out of this test on purpose, for the reason given at the end of the
        // method.
        Require(pMechanism && hBaseKey && pTemplate && ulAttributeCount, CKR_ARGUMENTS_BAD);
        AttributeList key = ReadTemplate(pTemplate, ulAttributeCount, EmptyValues::Refused);
        AttributeFactory::CheckDeriveKeyTemplate(*pMechanism, key);
        key.SetAttributeLong(CKA_CLASS, CKO_SECRET_KEY);
        // The result goes to a local variable first, because the derivation has to run whether or
        // not there is a place for the handle.
        const CK_OBJECT_HANDLE hKey = SlotOf(hSession)->DeriveKey(hSession, *pMechanism, hBaseKey, key);
        // Mechanisms that return their results through their parameter are called without a place for a handle.
        if (phKey)
            *phKey = hKey;
    });
}

CK_RV API::C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    return Guarded([&] {
        if (!pRandomData || !ulRandomLen)
            throw Error(CKR_ARGUMENTS_BAD);
        // The session serves only to find the slot; its handle is not passed on. The buffer is
        // filled in place.
        SlotOf(hSession)->GenerateRandom({pRandomData, ulRandomLen});
    });
}

} // namespace vk
