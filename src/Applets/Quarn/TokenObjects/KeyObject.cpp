/*
 * Keeps the key file that lies beside a key's object file: builds its control parameters, creates,
 * selects and deletes it, and reads public values back from it. TokenObject drives this through
 * its hooks: CreateKeyFile after the object file is written, DeleteKeyFile before that file is
 * deleted, and ReadKeyData on a reload. The derived classes supply the key file's identifier and
 * header. That identifier is computed from the object's own, so both files share a directory.
 */
#include "Applets/Quarn/TokenObjects/KeyObject.h"

#include "Applets/Quarn/EC/ECParameters.h"
#include "Applets/Quarn/ObjectAccess.h"
#include "Tools/Error.h"

namespace vk {

namespace {

constexpr ByteView kEcKeyHeader = "03 84 30 00 A3"_hex;

constexpr uint8_t kTagRsaKey = 0x71;
constexpr uint8_t kTagEcKey = 0xE1;

// One field of a key file holds these attributes one after the other, or is left out when one of them is missing.
void AppendComponents(TlvObject& key, uint8_t tag, const AttributeList& attributes,
                      std::initializer_list<CK_ATTRIBUTE_TYPE> types)
{
    Bytes field;
    for (const CK_ATTRIBUTE_TYPE type : types) {
        const Bytes& value = attributes.GetAttribute(type, false);
        // With CKA_PRIME_1 present and CKA_PRIME_2 missing, the first prime is already in the
        // field but is dropped here, as nothing gets appended to the key.
        if (value.empty())
            return;
        Append(field, value);
    }
    AppendTlv(key, tag, field);
}

// Serves public and private keys alike: with no private exponent, primes or CRT values among the
// attributes, only fields 90 and 91 come out.
TlvObject BuildRsaKey(const AttributeList& attributes)
{
    TlvObject key{kTagRsaKey};
    AppendComponents(key, 0x90, attributes, {CKA_PUBLIC_EXPONENT});
    AppendComponents(key, 0x91, attributes, {CKA_MODULUS});
    AppendComponents(key, 0x92, attributes, {CKA_PRIVATE_EXPONENT});
    AppendComponents(key, 0x93, attributes, {CKA_PRIME_1, CKA_PRIME_2});
    AppendComponents(key, 0x94, attributes, {CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT});
    return key;
}

TlvObject BuildEcKey(const AttributeList& attributes)
{
    TlvObject key{kTagEcKey};
    // The curve goes in even when neither the value nor the point exists yet, as for a key about
    // to be generated.
    AppendDomainParameters(key, ParseEcParameters(attributes.GetAttribute(CKA_EC_PARAMS)));
    AppendComponents(key, 0x96, attributes, {CKA_VALUE});
    AppendComponents(key, 0x97, attributes, {CKA_EC_POINT});
    return key;
}

// The content of the template 7F 49; empty for anything else.
Bytes OpenPublicKey(ByteView answer)
{
    constexpr ByteView kTag = "7F 49"_hex;
    if (answer.size() <= kTag.size() || !Equal(answer.first(kTag.size()), kTag))
        return {};
    // Skipping 7F lets a search for the one-byte tag 49 find the template: 7F 49 03 81 01 05 is
    // searched as 49 03 81 01 05 and gives 81 01 05.
    return FindTlvValueOrEmpty(answer.subspan(1), kTag.back());
}

// A field that the card did not give must not wipe out what the object file said.
void SetUnlessEmpty(AttributeList& attributes, CK_ATTRIBUTE_TYPE type, ByteView value)
{
    if (!value.empty())
        attributes.SetAttribute(type, value);
}

void TakeRsaKeyData(ByteView key, AttributeList& attributes)
{
    SetUnlessEmpty(attributes, CKA_MODULUS, FindTlvValueOrEmpty(key, 0x81));
    SetUnlessEmpty(attributes, CKA_PUBLIC_EXPONENT, FindTlvValueOrEmpty(key, 0x82));
}

void TakeEcKeyData(ByteView key, AttributeList& attributes)
{
    ECParameters curve;
    curve.m_Prime = FindTlvValueOrEmpty(key, 0x81);
    curve.m_A = FindTlvValueOrEmpty(key, 0x82);
    curve.m_B = FindTlvValueOrEmpty(key, 0x83);
    curve.m_BasePoint = FindTlvValueOrEmpty(key, 0x84);
    curve.m_Order = FindTlvValueOrEmpty(key, 0x85);
    SetUnlessEmpty(attributes, CKA_EC_PARAMS, EncodeNamedCurve(curve));
}

} // namespace

void KeyObject::SetKeySize(size_t size)
{
    // Without this check a size of 65536 would be cut to 0, which CreateKeyFile takes for unknown.
    Require(size <= UINT16_MAX, CKR_KEY_SIZE_RANGE);
    m_KeySize = static_cast<uint16_t>(size);
}

void KeyObject::SelectKey(QuarnAPDU& apdu, size_t* pKeySize) const
{
    if (GetID().IsEmpty()) {
        Log("%s: Empty path for key\n");
        Raise(CKR_GENERAL_ERROR);
    }
    // A key found on the card has no m_KeySize, so the size is taken from the header in the file's
    // control parameters, and only when asked for.
    if (pKeySize)
        *pKeySize = ParseObjectHeader(apdu.SelectFileWithFcp(GetKeyPath())).size;
    else
        apdu.SelectFileWithPath(GetKeyPath());
}

void KeyObject::BuildKeyInfo(TlvObject& fcp) const
{
    const AttributeList attributes = GetAttributes();
    const CK_KEY_TYPE keyType = attributes.GetAttributeLong(CKA_KEY_TYPE);
    Require(keyType == CKK_RSA || keyType == CKK_EC, CKR_KEY_TYPE_INCONSISTENT);
    Append(fcp.content, SerializeTlvObject(keyType == CKK_RSA ? BuildRsaKey(attributes) : BuildEcKey(attributes)));
}

Bytes KeyObject::ChooseKeyHeader(ByteView rsaHeader) const
{
    const CK_KEY_TYPE keyType = GetAttributeLong(CKA_KEY_TYPE);
    if (keyType != CKK_RSA && keyType != CKK_EC) {
        Log("%s: Unsupported key type: 0x%08.8X\n", keyType);
        Raise(CKR_KEY_TYPE_INCONSISTENT);
    }
    return ToBytes(keyType == CKK_RSA ? rsaHeader : kEcKeyHeader);
}

size_t KeyObject::GetFieldSize() const
{
    return ParseEcParameters(GetAttribute(CKA_EC_PARAMS)).GetFieldSize();
}

void KeyObject::RefuseKeyType() const
{
    Log("%s: Unsupported key type 0x%08.8X\n", GetAttributeLong(CKA_KEY_TYPE));
    Raise(CKR_TEMPLATE_INCONSISTENT);
}

void KeyObject::RefuseMechanism(CK_MECHANISM_TYPE mechanism)
{
    Log("%s: Unsupported mechanism: 0x%08.8X\n", mechanism);
    Raise(CKR_MECHANISM_INVALID);
}

void KeyObject::CreateKeyFile(QuarnAPDU& apdu, uint8_t pinReference)
{
    const uint16_t condition = GetAccessCondition(pinReference);
    const ObjectAccess access(kAccessNever, kAccessNever, condition, condition, kAccessAlways, kAccessAlways,
                              condition);

    TlvObject fcp = MakeFcp(GetKeyFileId(GetID().GetFileId()));
    // The size is still 0 for a private key about to be generated, as PrivateKey::InitGeneratedKey
    // sets none; the field is then left out.
    if (m_KeySize != 0)
        AppendTlvWord(fcp, kTagFileSize, m_KeySize);
    AppendTlv(fcp, kTagObjectAccess, access.ToKeyFileBytes());
    AppendTlv(fcp, kTagObjectHeader, BuildKeyHeader());
    BuildKeyInfo(fcp);

    // The object file has just been written, so the directory is selected again for the key file
    // to be created in it.
    apdu.SelectFileWithPath(GetDirectory());
    apdu.CreateFile(QuarnAPDU::FileType::Key, fcp);
}

void KeyObject::DeleteKeyFile(QuarnAPDU& apdu)
{
    // Absence is no error: Create's rollback gets here even when the key file was never made.
    if (apdu.SelectIfPresent(GetKeyPath()))
        apdu.DeleteFile(QuarnAPDU::FileType::Key);
}

bool KeyObject::ReadKeyData(QuarnAPDU& apdu, AttributeList& attributes) const
{
    const Bytes& keyType = attributes.GetAttribute(CKA_KEY_TYPE, false);
    const bool rsa = keyType == LongToBytes(CKK_RSA);
    // True means that there is nothing more to learn: a secret key, or an object without a key
    // file, keeps its stamp and is not read again until that changes.
    if ((!rsa && keyType != LongToBytes(CKK_EC)) || !apdu.TrySelectFile(GetKeyPath()))
        return true;

    Bytes key;
    try {
        key = OpenPublicKey(apdu.ReadPublicKey());
    } catch (const Error& error) {
        // A generation that was cut short leaves an empty key file. Its object must show, so that it can be destroyed.
        if (error.Code() != CKR_DEVICE_ERROR)
            throw;
        return false;
    }
    if (rsa)
        TakeRsaKeyData(key, attributes);
    else
        TakeEcKeyData(key, attributes);
    return true;
}

Bytes KeyObject::GetKeyPath() const
{
    return Concat({GetDirectory(), BigEndian16(GetKeyFileId(GetID().GetFileId()))});
}

} // namespace vk
