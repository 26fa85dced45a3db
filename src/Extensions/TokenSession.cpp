/*
 * Carries out PKCS#11 operations on a session through its function list and turns a result other
 * than CKR_OK into an exception. Operations of several steps run from their init call to their
 * last call within one method, so no method relies on a search, digest or signature that another
 * has begun. Buffers are sized beforehand, and a length that the token reports is checked before
 * it is used.
 */
#include "Extensions/TokenSession.h"

#include "Extensions/Der.h"

namespace vk {
namespace {

using List = CK_FUNCTION_LIST;

void Check(CK_RV result, SourcePosition where = SourcePosition::Current())
{
    Require(result == CKR_OK, result, where);
}

CK_BYTE* DataOf(ByteView bytes)
{
    // PKCS#11 takes input through non-const pointers. GetAttributes also comes here, through
    // BytesAttribute, with buffers that the token fills; those are not const themselves, so
    // writing to them is allowed.
    return const_cast<CK_BYTE*>(bytes.data());
}

CK_ULONG LengthOf(ByteView bytes)
{
    return static_cast<CK_ULONG>(bytes.size());
}

// The list may be another module's, so the length that comes back is not taken on trust.
void CutTo(Bytes& buffer, CK_ULONG length)
{
    Require(length <= buffer.size(), CKR_FUNCTION_FAILED);
    buffer.resize(length);
}

} // namespace

CK_ATTRIBUTE BytesAttribute(CK_ATTRIBUTE_TYPE type, ByteView value)
{
    return {type, DataOf(value), LengthOf(value)};
}

Bytes TokenSession::GetAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
{
    // With a null pointer the token reports just the length; the second read then fetches the
    // value into a buffer of that size.
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    Check(Call(&List::C_GetAttributeValue, object, &attribute, 1));
    Require(attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION, CKR_FUNCTION_FAILED);
    return GetAttributes(object, {{type, attribute.ulValueLen}}).front();
}

std::vector<Bytes> TokenSession::GetAttributes(CK_OBJECT_HANDLE object,
                                               std::initializer_list<AttributeRoom> attributes) const
{
    std::vector<Bytes> values;
    values.reserve(attributes.size());
    std::vector<CK_ATTRIBUTE> records;
    // A record points into the buffer at the same index in `values`, so the buffers must stay put
    // until the call has filled them.
    for (const AttributeRoom& attribute : attributes)
        records.push_back(BytesAttribute(attribute.type, values.emplace_back(attribute.capacity)));

    Check(Call(&List::C_GetAttributeValue, object, records.data(), static_cast<CK_ULONG>(records.size())));
    // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG, so CutTo refuses it as well.
    for (size_t i = 0; i < values.size(); ++i)
        CutTo(values[i], records[i].ulValueLen);
    return values;
}

OpenSSLWrapper<X509> TokenSession::ReadCertificate(CK_OBJECT_HANDLE certificate) const
{
    return FromDer(d2i_X509, GetAttribute(certificate, CKA_VALUE), CKR_ATTRIBUTE_VALUE_INVALID);
}

CK_OBJECT_HANDLE TokenSession::FindPrivateKey(CK_OBJECT_HANDLE certificateOrPublicKey) const
{
    const Bytes id = GetAttribute(certificateOrPublicKey, CKA_ID);
    // A named constant, because the attribute keeps its address until the search has started.
    const CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE pattern[] = {NumberAttribute(CKA_CLASS, keyClass), BytesAttribute(CKA_ID, id)};
    Check(Call(&List::C_FindObjectsInit, pattern, static_cast<CK_ULONG>(std::size(pattern))));

    // Room for a second key, to notice an identifier that is ambiguous.
    CK_OBJECT_HANDLE keys[2] = {};
    CK_ULONG count = 0;
    const CK_RV found = Call(&List::C_FindObjects, keys, static_cast<CK_ULONG>(std::size(keys)), &count);
    // The search is closed before either result is examined. If a failed C_FindObjects threw
    // first, the search would stay active and block the next one on this session.
    const CK_RV finished = Call(&List::C_FindObjectsFinal);
    Check(found);
    Check(finished);
    Require(count == 1, CKR_OBJECT_HANDLE_INVALID);
    return keys[0];
}

CK_OBJECT_HANDLE TokenSession::CreateObject(std::span<CK_ATTRIBUTE> attributes) const
{
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    Check(Call(&List::C_CreateObject, attributes.data(), static_cast<CK_ULONG>(attributes.size()), &object));
    return object;
}

Bytes TokenSession::Digest(CK_MECHANISM mechanism, ByteView data, size_t size) const
{
    Bytes digest(size);
    CK_ULONG length = LengthOf(digest);
    Check(Call(&List::C_DigestInit, &mechanism));
    // Empty data skips the update, and C_DigestFinal then gives the digest of an empty message.
    if (!data.empty())
        Check(Call(&List::C_DigestUpdate, DataOf(data), LengthOf(data)));
    Check(Call(&List::C_DigestFinal, digest.data(), &length));
    Require(length == size, CKR_FUNCTION_FAILED);
    return digest;
}

Bytes TokenSession::Sign(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, ByteView data, size_t maxSize) const
{
    // `maxSize` is just the room: a 2048-bit RSA key fills 256 bytes, and the rest is cut off.
    Bytes signature(maxSize);
    CK_ULONG length = LengthOf(signature);
    Check(Call(&List::C_SignInit, &mechanism, key));
    Check(Call(&List::C_Sign, DataOf(data), LengthOf(data), signature.data(), &length));
    CutTo(signature, length);
    return signature;
}

void TokenSession::Verify(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, ByteView data, ByteView signature) const
{
    // C_Verify would refuse it as a bad argument, which leaves the operation active on the caller's session.
    Require(!signature.empty(), CKR_SIGNATURE_INVALID);
    Check(Call(&List::C_VerifyInit, &mechanism, key));
    Check(Call(&List::C_Verify, DataOf(data), LengthOf(data), DataOf(signature), LengthOf(signature)));
}

} // namespace vk
