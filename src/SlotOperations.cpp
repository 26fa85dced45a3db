// Digests, ciphers and signatures: starting an operation, feeding it, and deciding when it ends.
#include "Slot.h"

#include <utility>

namespace vk {

namespace {

// What a call leaves of its operation. Any failure that is thrown ends it.
enum class Step
{
    // Also the step of a plain size query, which succeeds and must leave the operation as it was.
    Continues,
    Completes,
    BufferTooSmall, // the caller comes again
};

enum class Call
{
    // Needs no multi-part support from the operation; Drive asks for that only with the other
    // value.
    SinglePart,
    MultiPart,
};

// A start refused for an operation of its kind that runs asks nothing of the factory, so the card keeps the work of
// the running one.
template <class Create>
void Start(SessionManager& sessions, CK_SESSION_HANDLE hSession, OperationType type, Create&& create)
{
    sessions.RequireIdle(hSession, type);
    // The operation is stored only after it was created and initialised, so a failure in either
    // leaves the session without a new one.
    auto operation = create();
    operation->Init();
    sessions.SetOperation(hSession, type, std::move(operation));
}

// The common frame of every call on a running operation: it fetches the operation, checks the
// call, lets the work run and ends the operation unless the resulting step keeps it. The work
// reports a Step and never ends anything itself.
template <class Interface, class Work>
void Drive(SessionManager& sessions, CK_SESSION_HANDLE hSession, OperationType type, Call call, bool argumentsGood,
           Work&& work)
{
    SessionManager::HeldOperation held = sessions.GetOperation(hSession, type);
    // Armed before the checks below, so bad arguments or an unsupported multi-part call end the
    // operation as well. Leaving without Commit is also the normal way to end it after
    // Step::Completes.
    Rollback end([&] { Log("%s: Close result = 0x%X\n", sessions.EndOperation(held)); });

    Require(argumentsGood, CKR_ARGUMENTS_BAD);
    Interface& operation = held.As<Interface>();
    Require(call == Call::SinglePart || operation.IsMultiPartSupported(), CKR_FUNCTION_NOT_SUPPORTED);

    const Step step = work(operation);
    // Commit must come before the Require below. CKR_BUFFER_TOO_SMALL is thrown too, and with the
    // rollback still armed it would destroy the operation that the caller wants to retry.
    if (step != Step::Completes)
        end.Commit();
    Require(step != Step::BufferTooSmall, CKR_BUFFER_TOO_SMALL);
}

// The update call of a digest, a signature or a verification.
template <class Interface>
void Feed(SessionManager& sessions, CK_SESSION_HANDLE hSession, OperationType type, const CK_BYTE* pPart,
          CK_ULONG partLength)
{
    // A null or empty part counts as a bad argument and therefore ends the operation.
    Drive<Interface>(sessions, hSession, type, Call::MultiPart, pPart && partLength != 0, [&](Interface& operation) {
        operation.Update({pPart, partLength});
        return Step::Continues;
    });
}

// For a result whose size is known beforehand: nothing is computed until the caller has room for it.
template <class Produce>
Step DeliverFixedSize(size_t size, CK_BYTE* pOut, CK_ULONG& outLength, Produce&& produce)
{
    // For a size of 32, a null pOut sets outLength to 32 and succeeds. A buffer of 20 bytes also
    // sets 32 but gives BufferTooSmall. Neither runs produce, so the same call can be repeated
    // with a larger buffer.
    if (!pOut || outLength < size) {
        outLength = static_cast<CK_ULONG>(size);
        return pOut ? Step::BufferTooSmall : Step::Continues;
    }
    // The view covers exactly the announced size even if the caller's buffer is larger. The length
    // reported is the one produce returns.
    outLength = static_cast<CK_ULONG>(produce(MutableByteView(pOut, size)));
    return Step::Completes;
}

Step StepAfter(ICryptoOperation::Outcome outcome, Step whenDelivered)
{
    if (outcome == ICryptoOperation::Outcome::BufferTooSmall)
        return Step::BufferTooSmall;
    // Delivered output ends a one-part or final call but not an update, so the caller names the
    // step. Any outcome besides these two keeps the operation.
    return outcome == ICryptoOperation::Outcome::Delivered ? whenDelivered : Step::Continues;
}

void Crypt(SessionManager& sessions, CK_SESSION_HANDLE hSession, OperationType type, const CK_BYTE* pIn,
           CK_ULONG inLength, CK_BYTE* pOut, CK_ULONG* pulOutLen)
{
    Assert(pIn, "pInput");
    Assert(pulOutLen, "pOutputSize");
    // Empty input is refused inside Drive and so ends the operation. A null pOut is passed on, and
    // the cipher's outcome decides what follows.
    Drive<ICryptoOperation>(sessions, hSession, type, Call::SinglePart, inLength != 0, [&](ICryptoOperation& cipher) {
        return StepAfter(cipher.Process({pIn, inLength}, pOut, *pulOutLen), Step::Completes);
    });
}

void CryptUpdate(SessionManager& sessions, CK_SESSION_HANDLE hSession, OperationType type, const CK_BYTE* pIn,
                 CK_ULONG inLength, CK_BYTE* pOut, CK_ULONG* pulOutLen)
{
    // The output length is checked here because the work dereferences it. The output pointer is
    // left out of the check and goes to the cipher as it is.
    const bool argumentsGood = pIn && inLength != 0 && pulOutLen;
    Drive<ICryptoOperation>(sessions, hSession, type, Call::MultiPart, argumentsGood, [&](ICryptoOperation& cipher) {
        // Delivered output is only that of this part, so the operation goes on until the final
        // call.
        return StepAfter(cipher.Update({pIn, inLength}, pOut, *pulOutLen), Step::Continues);
    });
}

void CryptFinal(SessionManager& sessions, CK_SESSION_HANDLE hSession, OperationType type, CK_BYTE* pOut,
                CK_ULONG* pulOutLen)
{
    const bool argumentsGood = pulOutLen != nullptr;
    Drive<ICryptoOperation>(sessions, hSession, type, Call::MultiPart, argumentsGood, [&](ICryptoOperation& cipher) {
        // Once the last output is delivered the operation is over; a buffer that is too small
        // keeps it for another try.
        return StepAfter(cipher.Final(pOut, *pulOutLen), Step::Completes);
    });
}

} // namespace

ObjectPtr Slot::GetOperationKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE usage) const
{
    ObjectPtr key = GetObject(hKey);
    // Verification skips the session's access check. The accessibility check in GetObject still
    // applies, so a private key needs its login here too.
    if (usage != CKA_VERIFY)
        CheckObjectAccess(hSession, *key, Access::Use);
    // The key must allow this very use and state its class and key type. A key whose CKA_SIGN is
    // false is refused by SignInit, even if it may decrypt.
    const bool fits = key->ReadAttributes([&](const AttributeList& attributes) {
        return attributes.HasAttributeBool(usage, true) && attributes.HasAttribute(CKA_CLASS) &&
               attributes.HasAttribute(CKA_KEY_TYPE);
    });
    Require(fits, CKR_KEY_TYPE_INCONSISTENT);
    return key;
}

void Slot::DigestInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism)
{
    Start(m_Sessions, hSession, OperationType::Digest,
          [&] { return GetOperationFactory().CreateDigestOperation(mechanism); });
}

void Slot::Digest(CK_SESSION_HANDLE hSession, ByteView data, CK_BYTE* pDigest, CK_ULONG& digestLength)
{
    const auto work = [&](IDigestOperation& digest) {
        // The data is fed only once there is room for the digest. Fed earlier, it would be hashed
        // a second time when the caller returns after a size query.
        return DeliverFixedSize(digest.GetDigestSize(), pDigest, digestLength, [&](MutableByteView out) {
            digest.Update(data);
            return digest.Final(out);
        });
    };
    // The arguments are passed as good without a test, so empty data is accepted here, unlike in
    // DigestUpdate.
    Drive<IDigestOperation>(m_Sessions, hSession, OperationType::Digest, Call::SinglePart, true, work);
}

void Slot::DigestUpdate(CK_SESSION_HANDLE hSession, const CK_BYTE* pPart, CK_ULONG partLength)
{
    Feed<IDigestOperation>(m_Sessions, hSession, OperationType::Digest, pPart, partLength);
}

void Slot::DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pDigest, CK_ULONG* pulDigestLen)
{
    // The length pointer is dereferenced inside the work, which Drive reaches only after its
    // argument check. Called directly, a null pointer would be read.
    const auto work = [&](IDigestOperation& digest) {
        return DeliverFixedSize(digest.GetDigestSize(), pDigest, *pulDigestLen,
                                [&](MutableByteView out) { return digest.Final(out); });
    };
    Drive<IDigestOperation>(m_Sessions, hSession, OperationType::Digest, Call::MultiPart, pulDigestLen != nullptr,
                            work);
}

void Slot::EncryptInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hKey)
{
    // The key is looked up inside the callback, thus after the idle check: a session that is
    // already encrypting is refused before the key handle is looked at.
    Start(m_Sessions, hSession, OperationType::Encrypt, [&] {
        return GetOperationFactory().CreateEncryptOperation(mechanism, GetOperationKey(hSession, hKey, CKA_ENCRYPT));
    });
}

void Slot::Encrypt(CK_SESSION_HANDLE hSession, const CK_BYTE* pIn, CK_ULONG inLength, CK_BYTE* pOut,
                   CK_ULONG* pulOutLen)
{
    Crypt(m_Sessions, hSession, OperationType::Encrypt, pIn, inLength, pOut, pulOutLen);
}

void Slot::EncryptUpdate(CK_SESSION_HANDLE hSession, const CK_BYTE* pIn, CK_ULONG inLength, CK_BYTE* pOut,
                         CK_ULONG* pulOutLen)
{
    CryptUpdate(m_Sessions, hSession, OperationType::Encrypt, pIn, inLength, pOut, pulOutLen);
}

void Slot::EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pOut, CK_ULONG* pulOutLen)
{
    CryptFinal(m_Sessions, hSession, OperationType::Encrypt, pOut, pulOutLen);
}

void Slot::DecryptInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hKey)
{
    // The key must carry CKA_DECRYPT; being allowed to encrypt is not enough.
    Start(m_Sessions, hSession, OperationType::Decrypt, [&] {
        return GetOperationFactory().CreateDecryptOperation(mechanism, GetOperationKey(hSession, hKey, CKA_DECRYPT));
    });
}

void Slot::Decrypt(CK_SESSION_HANDLE hSession, const CK_BYTE* pIn, CK_ULONG inLength, CK_BYTE* pOut,
                   CK_ULONG* pulOutLen)
{
    Crypt(m_Sessions, hSession, OperationType::Decrypt, pIn, inLength, pOut, pulOutLen);
}

void Slot::DecryptUpdate(CK_SESSION_HANDLE hSession, const CK_BYTE* pIn, CK_ULONG inLength, CK_BYTE* pOut,
                         CK_ULONG* pulOutLen)
{
    CryptUpdate(m_Sessions, hSession, OperationType::Decrypt, pIn, inLength, pOut, pulOutLen);
}

void Slot::DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pOut, CK_ULONG* pulOutLen)
{
    CryptFinal(m_Sessions, hSession, OperationType::Decrypt, pOut, pulOutLen);
}

void Slot::SignInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hKey)
{
    Start(m_Sessions, hSession, OperationType::Sign, [&] {
        // A CMS signature receives the key handle itself and does not pass through GetOperationKey
        // here, so that function's checks do not cover this branch.
        auto operation =
            mechanism.mechanism == CKM_CMS_SIG
                ? CreateCmsSignature(hSession, mechanism, hKey)
                : GetOperationFactory().CreateSignOperation(mechanism, GetOperationKey(hSession, hKey, CKA_SIGN));
        // Checked before Start initialises and stores the operation, so an unsuitable mechanism
        // leaves the session idle.
        Require(operation->IsSignSupported(), CKR_MECHANISM_INVALID);
        return operation;
    });
}

void Slot::Sign(CK_SESSION_HANDLE hSession, ByteView data, CK_BYTE* pSignature, CK_ULONG& signatureLength)
{
    const auto work = [&](ISignatureOperation& signer) {
        // As in Digest, the data goes in only together with the computation. A caller can ask for
        // the size first and then pass the same data again.
        return DeliverFixedSize(signer.GetSignatureSize(), pSignature, signatureLength, [&](MutableByteView out) {
            signer.Update(data);
            return signer.SignFinal(out);
        });
    };
    Drive<ISignatureOperation>(m_Sessions, hSession, OperationType::Sign, Call::SinglePart, true, work);
}

void Slot::SignUpdate(CK_SESSION_HANDLE hSession, const CK_BYTE* pPart, CK_ULONG partLength)
{
    Feed<ISignatureOperation>(m_Sessions, hSession, OperationType::Sign, pPart, partLength);
}

void Slot::SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen)
{
    const bool argumentsGood = pulSignatureLen != nullptr;
    const auto work = [&](ISignatureOperation& signer) {
        // A size query leaves the parts gathered by SignUpdate untouched, so SignFinal can be
        // called again with a buffer.
        return DeliverFixedSize(signer.GetSignatureSize(), pSignature, *pulSignatureLen,
                                [&](MutableByteView out) { return signer.SignFinal(out); });
    };
    Drive<ISignatureOperation>(m_Sessions, hSession, OperationType::Sign, Call::MultiPart, argumentsGood, work);
}

void Slot::VerifyInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hKey)
{
    Start(m_Sessions, hSession, OperationType::Verify, [&] {
        auto operation =
            GetOperationFactory().CreateVerifyOperation(mechanism, GetOperationKey(hSession, hKey, CKA_VERIFY));
        // An operation object can exist for a mechanism and still not verify, so this is asked
        // separately, as SignInit does for signing.
        Require(operation->IsVerifySupported(), CKR_MECHANISM_INVALID);
        return operation;
    });
}

void Slot::Verify(CK_SESSION_HANDLE hSession, ByteView data, ByteView signature)
{
    const auto work = [&](ISignatureOperation& verifier) {
        // The length is compared before any data is processed. Where 256 bytes are expected, 255
        // or 257 fail at once, and the exception ends the operation.
        Require(signature.size() == verifier.GetSignatureSize(), CKR_SIGNATURE_LEN_RANGE);
        verifier.Update(data);
        // Nothing is read back from this call, so a signature that does not match has to surface
        // as an exception. A normal return counts as verified.
        verifier.VerifyFinal(signature);
        return Step::Completes;
    };
    Drive<ISignatureOperation>(m_Sessions, hSession, OperationType::Verify, Call::SinglePart, true, work);
}

void Slot::VerifyUpdate(CK_SESSION_HANDLE hSession, const CK_BYTE* pPart, CK_ULONG partLength)
{
    Feed<ISignatureOperation>(m_Sessions, hSession, OperationType::Verify, pPart, partLength);
}

void Slot::VerifyFinal(CK_SESSION_HANDLE hSession, const CK_BYTE* pSignature, CK_ULONG signatureLength)
{
    // A missing or empty signature is a bad argument here, while Verify answers an empty one with
    // CKR_SIGNATURE_LEN_RANGE.
    const bool argumentsGood = pSignature && signatureLength != 0;
    const auto work = [&](ISignatureOperation& verifier) {
        // The same rule as in one part: a signature padded or cut to some other length is no signature.
        Require(signatureLength == verifier.GetSignatureSize(), CKR_SIGNATURE_LEN_RANGE);
        verifier.VerifyFinal({pSignature, signatureLength});
        // Verification has no output and so no size query or retry: whether it succeeds or throws,
        // the operation is over.
        return Step::Completes;
    };
    Drive<ISignatureOperation>(m_Sessions, hSession, OperationType::Verify, Call::MultiPart, argumentsGood, work);
}

} // namespace vk
