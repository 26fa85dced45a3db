// The exports for operations, keys and random numbers.
#include "PKCS11.h"

using namespace vk;
using namespace vk::trace;

// Starts an encryption that C_Encrypt finishes in one call, or C_EncryptUpdate and C_EncryptFinal
// in parts. The exports here keep nothing between calls, so hSession is the one link from this
// step to the next. The mechanism is formatted for the trace, but the key is given by name,
// without its handle's value. The same split holds for the other Init calls.
CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_EncryptInit(hSession, pMechanism, hKey); },
                  {FormatULong("hSession", hSession), FormatMechanism(pMechanism), "hKey"});
}

// The trace is handed the argument names and neither the plaintext, the ciphertext nor their
// lengths. Anyone adding a formatter here would put user data into the trace. pulEncryptedDataLen
// brings the buffer's size and takes back the length, and a null pEncryptedData is the usual way
// to ask for that length first.
CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen)
{
    return Traced(
        __func__, BySession(hSession),
        [&] { return API::Instance().C_Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen); },
        {FormatULong("hSession", hSession), "pData", "ulDataLen"}, {"pEncryptedData", "pulEncryptedDataLen"});
}

// May be called repeatedly between C_EncryptInit and C_EncryptFinal. The output of one part need
// not be as long as its input: a block cipher given 20 bytes with blocks of 16 can return 16 and
// keep 4.
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG_PTR pulEncryptedPartLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] {
                      // Input comes before output, and both buffers are CK_BYTE_PTR, so the
                      // compiler would not notice if they changed places.
                      return API::Instance().C_EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart,
                                                             pulEncryptedPartLen);
                  },
                  {FormatULong("hSession", hSession), "pPart", "ulPartLen"}, {"pEncryptedPart", "pulEncryptedPartLen"});
}

// Takes no input, since it delivers what the parts before it have left over. With padding, that
// can be a whole block even when the data came out even.
CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedLen); },
                  {FormatULong("hSession", hSession)}, {"pLastEncryptedPart", "pulLastEncryptedLen"});
}

// The mirror of C_EncryptInit. Encryption and decryption have separate exports and API methods
// throughout, so a change to one side has to be repeated on the other.
CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_DecryptInit(hSession, pMechanism, hKey); },
                  {FormatULong("hSession", hSession), FormatMechanism(pMechanism), "hKey"});
}

// The roles of the buffers are reversed against C_Encrypt: the ciphertext is the input with a
// length by value, and the plaintext goes out with a length by pointer. Neither is handed to the
// trace.
CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                CK_ULONG_PTR pulDataLen)
{
    return Traced(
        __func__, BySession(hSession),
        [&] { return API::Instance().C_Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen); },
        {FormatULong("hSession", hSession), "pEncryptedData", "ulEncryptedDataLen"}, {"pData", "pulDataLen"});
}

// Can return less than it was given, even nothing, because with padding the last block has to be
// held back until C_DecryptFinal shows that it is the last.
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] {
                      // Argument order follows the direction of the data, so the encrypted part
                      // stands first here and second in C_EncryptUpdate.
                      return API::Instance().C_DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                                                             pulPartLen);
                  },
                  {FormatULong("hSession", hSession), "pEncryptedPart", "ulEncryptedPartLen"}, {"pPart", "pulPartLen"});
}

// Where the mechanism pads, the padding can be judged only here, so a failure may show up after
// earlier parts have already been given out.
CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_DecryptFinal(hSession, pLastPart, pulLastPartLen); },
                  {FormatULong("hSession", hSession)}, {"pLastPart", "pulLastPartLen"});
}

// Takes no key, so the session and the mechanism are all that describe the operation.
CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return Traced(__func__, BySession(hSession), [&] { return API::Instance().C_DigestInit(hSession, pMechanism); },
                  {FormatULong("hSession", hSession), FormatMechanism(pMechanism)});
}

// Digests the whole input in one call, in place of C_DigestUpdate and C_DigestFinal. The digest's
// length depends on the mechanism and not on ulDataLen: SHA-256 gives 32 bytes for 1 byte of data
// or for 1000.
CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen); },
                  {FormatULong("hSession", hSession), "pData", "ulDataLen"}, {"pDigest", "pulDigetLen"});
}

// Has no output, as the parts only feed the running digest. How the data is cut does not matter:
// "ab" and then "c" give the digest of "abc".
CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_DigestUpdate(hSession, pPart, ulPartLen); },
                  {FormatULong("hSession", hSession), "pData", "ulDataLen"});
}

// Refused without reading hKey, so the value of a key cannot be mixed into a digest through this
// export.
CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE /*hKey*/)
{
    return Traced(__func__, BySession(hSession), NotSupported, {FormatULong("hSession", hSession), "hKey"});
}

// Delivers the digest of all parts since C_DigestInit, with the same length by pointer as in
// C_Digest.
CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_DigestFinal(hSession, pDigest, pulDigestLen); },
                  {FormatULong("hSession", hSession)}, {"pDigest", "pulDigestLen"});
}

// The key is again a bare name in the trace. The handle is checked by the API and not here, as is
// a null pMechanism.
CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return Traced(__func__, BySession(hSession), [&] { return API::Instance().C_SignInit(hSession, pMechanism, hKey); },
                  {FormatULong("hSession", hSession), FormatMechanism(pMechanism), "hKey"});
}

// Signs the whole input in one call. pulSignatureLen is an in and out value, so it has to be a
// pointer, unlike the length that C_Verify takes.
CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen); },
                  {FormatULong("hSession", hSession), "pData", "ulDataLen"}, {"pSignature", "pulSignatureLen"});
}

// Collects data for C_SignFinal and returns nothing but a result code, since a signature exists
// only once all parts are in.
CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_SignUpdate(hSession, pPart, ulPartLen); },
                  {FormatULong("hSession", hSession), "pPart", "ulPartLen"});
}

// Ends what C_SignInit began and the updates fed. The caller's buffer size comes in through
// pulSignatureLen, as in C_Sign.
CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_SignFinal(hSession, pSignature, pulSignatureLen); },
                  {FormatULong("hSession", hSession)}, {"pSignature", "pulSignatureLen"});
}

// pMechanism keeps its name, unlike hKey, because it is still formatted: the trace of a refused
// call tells which mechanism was wanted.
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE /*hKey*/)
{
    return Traced(__func__, BySession(hSession), NotSupported,
                  {FormatULong("hSession", hSession), FormatMechanism(pMechanism), "hKey"});
}

// Refused on its own account and not because C_SignRecoverInit was, so the order of the two calls
// makes no difference to the answer.
CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR /*pData*/, CK_ULONG /*ulDataLen*/,
                    CK_BYTE_PTR /*pSignature*/, CK_ULONG_PTR /*pulSignatureLen*/)
{
    return Traced(__func__, BySession(hSession), NotSupported,
                  {FormatULong("hSession", hSession), "pData", "ulDataLen"}, {"pSignature", "pulSignatureLen"});
}

// Takes the same arguments as C_SignInit, so a call to the wrong one of the two API methods would
// compile.
CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_VerifyInit(hSession, pMechanism, hKey); },
                  {FormatULong("hSession", hSession), FormatMechanism(pMechanism), "hKey"});
}

// The signature is input here, which is why its length comes by value and there is no size to ask
// for. Nothing is written to the caller: whether the signature matches is told by the result code
// alone, so that code must come back unchanged.
CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen); },
                  {FormatULong("hSession", hSession), "pData", "ulDataLen"}, {"pSignature", "pulSignatureLen"});
}

// Feeds data alone. The signature is not needed until C_VerifyFinal, so a caller can check a
// stream whose signature comes last.
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_VerifyUpdate(hSession, pPart, ulPartLen); },
                  {FormatULong("hSession", hSession), "pPart", "ulPartLen"});
}

// Brings the signature to compare with the collected parts. As in C_Verify, the answer is the
// result code.
CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_VerifyFinal(hSession, pSignature, ulSignatureLen); },
                  {FormatULong("hSession", hSession), "ulSignatureLen"}, {"pSignature"});
}

// Formats the mechanism although the call is refused, as C_SignRecoverInit does.
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE /*hKey*/)
{
    return Traced(__func__, BySession(hSession), NotSupported,
                  {FormatULong("hSession", hSession), FormatMechanism(pMechanism), "hKey"});
}

// Would return the data held in a signature. As it is refused, pData and pulDataLen are not
// written.
CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR /*pSignature*/, CK_ULONG /*ulSignatureLen*/,
                      CK_BYTE_PTR /*pData*/, CK_ULONG_PTR /*pulDataLen*/)
{
    return Traced(__func__, BySession(hSession), NotSupported,
                  {FormatULong("hSession", hSession), "pSignature", "pulSignatureLen"}, {"pData", "pulDataLen"});
}

// The first of four combined calls, each of which would advance two operations of a session at
// once. All four are refused, so a caller has to pass each part to the two single updates, here
// C_DigestUpdate and C_EncryptUpdate.
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR /*pPart*/, CK_ULONG /*ulPartLen*/,
                            CK_BYTE_PTR /*pEncryptedPart*/, CK_ULONG_PTR /*pulEncryptedPartLen*/)
{
    return Traced(__func__, BySession(hSession), NotSupported,
                  {FormatULong("hSession", hSession), "pPart", "pulPartLen"},
                  {"pEncryptedPart", "pulEncryptedPartLen"});
}

// The caller's way around is C_DecryptUpdate first and then C_DigestUpdate, as the digest is taken
// over the decrypted part.
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR /*pEncryptedPart*/, CK_ULONG /*ulEncryptedPartLen*/,
                            CK_BYTE_PTR /*pPart*/, CK_ULONG_PTR /*pulPartLen*/)
{
    return Traced(__func__, BySession(hSession), NotSupported,
                  {FormatULong("hSession", hSession), "pEncryptedPart", "pulEncryptedPartLen"},
                  {"pPart", "pulPartLen"});
}

// Stands for C_SignUpdate and C_EncryptUpdate on the same plain part.
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR /*pPart*/, CK_ULONG /*ulPartLen*/,
                          CK_BYTE_PTR /*pEncryptedPart*/, CK_ULONG_PTR /*pulEncryptedPartLen*/)
{
    return Traced(__func__, BySession(hSession), NotSupported,
                  {FormatULong("hSession", hSession), "pPart", "pulPartLen"},
                  {"pEncryptedPart", "pulEncryptedPartLen"});
}

// Stands for C_DecryptUpdate followed by C_VerifyUpdate on its output.
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR /*pEncryptedPart*/, CK_ULONG /*ulEncryptedPartLen*/,
                            CK_BYTE_PTR /*pPart*/, CK_ULONG_PTR /*pulPartLen*/)
{
    return Traced(__func__, BySession(hSession), NotSupported,
                  {FormatULong("hSession", hSession), "pEncryptedPart", "pulEncryptedPartLen"},
                  {"pPart", "pulPartLen"});
}

// The template has to be passed with its own count, which bounds how many attributes are read. The
// new key's handle is written to phKey, and the trace is given that argument by name.
CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey); },
                  {FormatULong("hSession", hSession), FormatMechanism(pMechanism),
                   FormatTemplate("pTemplate", pTemplate, ulCount), FormatULong("ulCount", ulCount)},
                  {"phKey"});
}

// Makes two objects from two templates, each with its own count. The pairs must not be mixed: with
// 3 public and 5 private attributes, reading the public template with the private count would go 2
// entries past its end.
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                        CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                        CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return Traced(__func__, BySession(hSession),
                  [&] {
                      // Public comes before private for the templates as well as for the handles.
                      // The two sides have equal types, so an exchange would compile and give the
                      // caller the handles the wrong way round.
                      return API::Instance().C_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate,
                                                               ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                                               ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
                  },
                  {FormatULong("hSession", hSession), FormatMechanism(pMechanism),
                   FormatTemplate("pPublicKeyTemplate", pPublicKeyTemplate, ulPublicKeyAttributeCount),
                   FormatULong("ulPublicKeyAttributeCount", ulPublicKeyAttributeCount),
                   FormatTemplate("pPrivateKeyTemplate", pPrivateKeyTemplate, ulPrivateKeyAttributeCount),
                   FormatULong("ulPrivateKeyAttributeCount", ulPrivateKeyAttributeCount)},
                  {"phPublicKey", "phPrivateKey"});
}

// The key that protects comes first and the key to be exported second. Both are plain handles, and
// exchanging them would wrap the wrong key without any complaint from the compiler.
CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] {
                      // The wrapped key goes out like a ciphertext, with its length by pointer, so
                      // a caller can ask for the size with a null buffer.
                      return API::Instance().C_WrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey,
                                                       pulWrappedKeyLen);
                  },
                  {FormatULong("hSession", hSession), FormatMechanism(pMechanism), "hWrappingKey", "hKey"},
                  {"pWrappedKey", "pulWrappedKeyLen"});
}

// The reverse of C_WrapKey: the wrapped bytes are input with a length by value, and the result is
// a new object whose handle goes to phKey. The template supplies attributes that the wrapped bytes
// do not carry.
CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return Traced(__func__, BySession(hSession),
                  [&] {
                      // Two lengths of the same type are passed here, the bytes of the wrapped key
                      // and the number of attributes. Each must stay behind its own pointer.
                      return API::Instance().C_UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey,
                                                         ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey);
                  },
                  {FormatULong("hSession", hSession), FormatMechanism(pMechanism), "hWrappingKey", "ulWrappedKeyLen"},
                  {FormatTemplate("pTemplate", pTemplate, ulAttributeCount),
                   FormatULong("ulAttributeCount", ulAttributeCount), "phKey"});
}

// Makes a new key from an existing one. Inputs of the derivation travel in the mechanism's
// parameter, so pMechanism matters here beyond its type.
CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return Traced(
        __func__, BySession(hSession),
        [&] { return API::Instance().C_DeriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey); },
        {FormatULong("hSession", hSession), FormatMechanism(pMechanism), "hBaseKey",
         FormatTemplate("pTemplate", pTemplate, ulAttributeCount), FormatULong("ulAttributeCount", ulAttributeCount)},
        {"phKey"});
}

// The seed is not read, so it has no influence on what C_GenerateRandom returns.
CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR /*pSeed*/, CK_ULONG /*ulSeedLen*/)
{
    return Traced(__func__, BySession(hSession), NotSupported,
                  {FormatULong("hSession", hSession), "pSeed", "ulSeedLen"});
}

// Fills exactly the length asked for, so that length comes by value and there is no size to query.
// The bytes may become keys or nonces, so the trace must go on getting the buffer's name and not
// its contents.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    return Traced(__func__, BySession(hSession),
                  [&] { return API::Instance().C_GenerateRandom(hSession, pRandomData, ulRandomLen); },
                  {FormatULong("hSession", hSession), "pRandomData", "ulRandomDataLen"});
}
