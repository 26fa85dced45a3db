// The calls that encrypt, decrypt, digest, sign and verify. An argument refused here leaves a running operation as it
// is; those that are passed on unchecked end it when the slot refuses them.
#include "API.h"
#include "Slot.h"

namespace vk {

CK_RV API::C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return Guarded([&] {
        // The mechanism is dereferenced in the next statement, so the null test must precede it.
        // Key handle 0 is refused here too, before the slot is taken.
        Require(pMechanism && hKey, CKR_ARGUMENTS_BAD);
        SlotOf(hSession)->EncryptInit(hSession, *pMechanism, hKey);
    });
}

// Pointers and lengths go to the slot as they came, null and 0 included. pulEncryptedDataLen stays
// a pointer for that reason: turning it into a reference would need the test that this method
// leaves to the slot.
CK_RV API::C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                     CK_ULONG_PTR pulEncryptedDataLen)
{
    return Guarded([&] { SlotOf(hSession)->Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen); });
}

CK_RV API::C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                           CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return Guarded(
        [&] { SlotOf(hSession)->EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen); });
}

// Carries no input, only room for the remaining output and its length. As with C_Encrypt, the slot
// judges both pointers.
CK_RV API::C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedLen)
{
    return Guarded([&] { SlotOf(hSession)->EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedLen); });
}

// With kNoLine an unexpected exception still returns CKR_GENERAL_ERROR, but ResultOf writes no
// line about it. Refusals thrown as Error are not affected.
CK_RV API::C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return Guarded(
        [&] {
            Require(pMechanism && hKey, CKR_ARGUMENTS_BAD);
            SlotOf(hSession)->DecryptInit(hSession, *pMechanism, hKey);
        },
        kNoLine);
}

// Silent about unexpected exceptions like C_DecryptInit, with the arguments left to the slot as in
// C_Encrypt.
CK_RV API::C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                     CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return Guarded([&] { SlotOf(hSession)->Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen); },
                   kNoLine);
}

// No kNoLine here or in C_DecryptFinal, so an unexpected exception is logged under the name of the
// call.
CK_RV API::C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                           CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return Guarded(
        [&] { SlotOf(hSession)->DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen); });
}

CK_RV API::C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    return Guarded([&] { SlotOf(hSession)->DecryptFinal(hSession, pLastPart, pulLastPartLen); });
}

// A digest needs no key, so the mechanism is the only argument to test. Unexpected exceptions
// leave no line here either.
CK_RV API::C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return Guarded(
        [&] {
            Require(pMechanism, CKR_ARGUMENTS_BAD);
            SlotOf(hSession)->DigestInit(hSession, *pMechanism);
        },
        kNoLine);
}

CK_RV API::C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                    CK_ULONG_PTR pulDigestLen)
{
    return Guarded([&] {
        // Empty input is refused in this one-call form. pDigest is not tested: a null buffer
        // reaches the slot, as it does when a PKCS#11 caller first asks for the length.
        Require(pData && ulDataLen && pulDigestLen, CKR_ARGUMENTS_BAD);
        // Safe to dereference pulDigestLen only because of the test above; the reference lets the
        // slot write the length back.
        SlotOf(hSession)->Digest(hSession, {pData, ulDataLen}, pDigest, *pulDigestLen);
    });
}

// Unlike C_Digest, an empty or null part is not refused here but goes on to the slot.
CK_RV API::C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return Guarded([&] { SlotOf(hSession)->DigestUpdate(hSession, pPart, ulPartLen); });
}

CK_RV API::C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return Guarded([&] { SlotOf(hSession)->DigestFinal(hSession, pDigest, pulDigestLen); });
}

// Accepts CKM_CMS_SIG as far as this layer is concerned; only C_VerifyInit rules it out.
CK_RV API::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return Guarded([&] {
        Require(pMechanism && hKey, CKR_ARGUMENTS_BAD);
        SlotOf(hSession)->SignInit(hSession, *pMechanism, hKey);
    });
}

CK_RV API::C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen)
{
    return Guarded([&] {
        // The same rule as in C_Digest: data and length pointer must be given, while a null
        // pSignature passes through to the slot.
        Require(pData && ulDataLen && pulSignatureLen, CKR_ARGUMENTS_BAD);
        SlotOf(hSession)->Sign(hSession, {pData, ulDataLen}, pSignature, *pulSignatureLen);
    });
}

CK_RV API::C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return Guarded([&] { SlotOf(hSession)->SignUpdate(hSession, pPart, ulPartLen); });
}

// The length stays a pointer, since it has not been tested here.
CK_RV API::C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return Guarded([&] { SlotOf(hSession)->SignFinal(hSession, pSignature, pulSignatureLen); });
}

CK_RV API::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return Guarded([&] {
        Require(pMechanism && hKey, CKR_ARGUMENTS_BAD);
        // Must follow the null test because it reads the mechanism. It precedes SlotOf, so the
        // answer is CKR_MECHANISM_INVALID whatever the session.
        Require(pMechanism->mechanism != CKM_CMS_SIG, CKR_MECHANISM_INVALID);
        SlotOf(hSession)->VerifyInit(hSession, *pMechanism, hKey);
    });
}

// The signature is input here, so its length comes by value and nothing is written back. The
// lambda returns nothing, so a normal end means CKR_OK, and a signature that does not match has to
// come back as an exception.
CK_RV API::C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG ulSignatureLen)
{
    return Guarded([&] {
        Require(pData && ulDataLen && pSignature && ulSignatureLen, CKR_ARGUMENTS_BAD);
        SlotOf(hSession)->Verify(hSession, {pData, ulDataLen}, {pSignature, ulSignatureLen});
    });
}

CK_RV API::C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return Guarded([&] { SlotOf(hSession)->VerifyUpdate(hSession, pPart, ulPartLen); });
}

// Here too success is simply the absence of an exception. Signature and length are not tested
// before the slot sees them, unlike in C_Verify.
CK_RV API::C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return Guarded([&] { SlotOf(hSession)->VerifyFinal(hSession, pSignature, ulSignatureLen); });
}

} // namespace vk
