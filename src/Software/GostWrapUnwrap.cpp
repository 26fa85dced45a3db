/*
 * Packs a secret key for transport in two layers. The inner one encrypts the 32 bytes of the key
 * in ECB mode and appends a 4-byte MAC. The outer one derives a key encryption key from one side's
 * private key, the other side's public key and a UKM, has the secret key wrapped under it, and
 * encodes the result in an ASN.1 structure with the UKM and the parameter set. Unwrapping takes
 * the structure apart, derives the same key from the opposite halves and reverses the wrapping.
 * Guards destroy the temporary keys on every way out.
 */
#include "Software/GostWrapUnwrap.h"

#include "Operations/OperationFactory.h"
#include "Software/GostFunctions.h"
#include "Tools/ByteReader.h"
#include "Tools/Mechanism.h"
#include "Tools/Tlv.h"

#include <algorithm>

namespace vk {
namespace {

constexpr size_t kKeySize = Gost28147::kKeySize;
constexpr size_t kMacSize = Gost28147Mac::kSize;
constexpr size_t kUkmSize = 8;
constexpr size_t kPublicKeySize = 64;

// The ECB operation refuses a parameter, so this mechanism carries none.
constexpr CK_MECHANISM kEcb{CKM_GOST28147_ECB, nullptr, 0};

// GostR3410-KeyTransport ::= SEQUENCE {
//     sessionEncryptedKey SEQUENCE { encryptedKey OCTET STRING, maskKey [0] OPTIONAL, macKey OCTET STRING },
//     transportParameters [0] { encryptionParamSet OID, ephemeralPublicKey [0] OPTIONAL, ukm OCTET STRING } }
constexpr TlvTag kTagContext0{TlvClass::Context, 0};
constexpr uint8_t kSequenceByte = 0x30;
constexpr uint8_t kEphemeralKeyByte = 0xA0;
// Used for contents of 128 to 255 bytes: 81 A4 announces 164 of them.
constexpr uint8_t kOneLengthByteFollows = 0x81;
constexpr size_t kHeaderSize = 2;
constexpr ByteView kGostR3410Algorithm = "06 06 2A 85 03 02 02 13"_hex;

constexpr size_t kShortestTransport = 60;
// What the size bound allows for the structure and for its ephemeral key, beside their parameter sets.
constexpr size_t kTransportOverhead = 61;
constexpr size_t kEphemeralKeyOverhead = 80;

// A key that exists for one wrap or unwrap, and must not stay on the card.
class TemporaryKeyGuard
{
public:
    // The key may be null, as with the ephemeral pair when the sender brings a key; the destructor
    // then does nothing.
    TemporaryKeyGuard(OperationFactory& factory, ObjectPtr key) : m_Factory(factory), m_Key(std::move(key)) {}
    ~TemporaryKeyGuard()
    {
        if (m_Key)
            InDestructor([this] { m_Factory.DestroyObject(m_Key); });
    }
    // A copy would destroy the same key twice.
    TemporaryKeyGuard(const TemporaryKeyGuard&) = delete;
    TemporaryKeyGuard& operator=(const TemporaryKeyGuard&) = delete;

    const ObjectPtr& Get() const { return m_Key; }

private:
    // Borrowed, so the factory must outlive the guard.
    OperationFactory& m_Factory;
    const ObjectPtr m_Key;
};

bool IsKey(const ObjectPtr& key, CK_OBJECT_CLASS keyClass, CK_KEY_TYPE keyType)
{
    return key->HasAttributeLong(CKA_CLASS, keyClass) && key->HasAttributeLong(CKA_KEY_TYPE, keyType);
}

bool IsGostSecretKey(const ObjectPtr& key)
{
    return IsKey(key, CKO_SECRET_KEY, CKK_GOST28147);
}

CK_MECHANISM WithUkm(CK_MECHANISM_TYPE type, Bytes& ukm)
{
    // The mechanism points into ukm, so that buffer must stay alive and keep its size until the
    // mechanism has been used. The non-const reference keeps temporaries out.
    return {type, ukm.data(), static_cast<CK_ULONG>(ukm.size())};
}

Bytes GetWrapParamSet(const CK_GOSTR3410_KEY_WRAP_PARAMS& parameter, const ObjectPtr& key)
{
    const ByteView given = ParameterBytes(parameter.pWrapOID, parameter.ulWrapOIDLen);
    if (!given.empty())
        return ToBytes(given);
    // Without an OID from the caller the key's own set is used, which must be a known one other
    // than parameter set Z.
    Bytes own = key->GetAttribute(CKA_GOST28147_PARAMS, false);
    Require(IsGostWrapParamSet(own), CKR_KEY_NOT_WRAPPABLE);
    return own;
}

Bytes GetWrapUkm(OperationFactory& factory, const CK_GOSTR3410_KEY_WRAP_PARAMS& parameter)
{
    Bytes ukm = ToBytes(ParameterBytes(parameter.pUKM, parameter.ulUKMLen));
    // Without a UKM from the caller, 8 random bytes take its place. The recipient finds them in
    // the transport structure.
    if (!parameter.pUKM) {
        ukm.resize(kUkmSize);
        factory.GenerateRandom(ukm);
    }
    Require(ukm.size() == kUkmSize, CKR_MECHANISM_PARAM_INVALID);
    return ukm;
}

// The parameter sets of the recipient's key, which an ephemeral pair shares.
struct Domain
{
    explicit Domain(const ObjectPtr& recipientKey)
        : curve(recipientKey->GetAttribute(CKA_GOSTR3410_PARAMS, false)),
          digest(recipientKey->GetAttribute(CKA_GOSTR3411_PARAMS, false))
    {
        // An ephemeral key on another curve could not agree on a common secret with the
        // recipient's key.
        Require(!curve.empty() && !digest.empty(), CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
    }

    Bytes curve;
    Bytes digest;
};

KeyPair GenerateEphemeralPair(OperationFactory& factory, const Domain& domain)
{
    AttributeList privateTemplate;
    privateTemplate.SetAttributeLong(CKA_CLASS, CKO_PRIVATE_KEY);
    // Token objects outlive the session, so the pair has to be destroyed explicitly;
    // GostR3410WrapKey hands both halves to guards.
    privateTemplate.SetAttributeBool(CKA_TOKEN, true);
    privateTemplate.SetAttributeBool(CKA_PRIVATE, true);

    // Copies the token and private flags too, so only the class needs replacing before the
    // parameter sets are added.
    AttributeList publicTemplate = privateTemplate;
    publicTemplate.SetAttributeLong(CKA_CLASS, CKO_PUBLIC_KEY);
    publicTemplate.SetAttribute(CKA_GOSTR3410_PARAMS, domain.curve);
    publicTemplate.SetAttribute(CKA_GOSTR3411_PARAMS, domain.digest);
    return factory.GenerateKeyPair({CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0}, publicTemplate, privateTemplate);
}

TemporaryKeyGuard DeriveKeyEncryptionKey(OperationFactory& factory, const ObjectPtr& privateKey, Bytes publicKey,
                                         Bytes ukm, ByteView paramSet)
{
    // The structure holds pointers to mutable bytes. That is why publicKey and ukm are taken by
    // value: these copies live until DeriveKey has returned.
    CK_GOSTR3410_DERIVE_PARAMS parameter{CKD_CPDIVERSIFY_KDF, publicKey.data(), static_cast<CK_ULONG>(publicKey.size()),
                                         ukm.data(), static_cast<CK_ULONG>(ukm.size())};
    AttributeList keyTemplate;
    keyTemplate.SetAttributeLong(CKA_CLASS, CKO_SECRET_KEY);
    keyTemplate.SetAttribute(CKA_GOST28147_PARAMS, paramSet);
    keyTemplate.SetAttributeBool(CKA_TOKEN, false);

    ObjectPtr key =
        factory.DeriveKey({CKM_GOSTR3410_DERIVE, &parameter, sizeof parameter}, privateKey, keyTemplate, {});
    Assert(key, "pKeyEncryptionKey");
    // Builds the guard directly in the caller's variable, since it can be neither copied nor
    // moved.
    return {factory, std::move(key)};
}

Bytes EncodeOctetString(ByteView value)
{
    return EncodeTlv(kTagOctetString, false, value);
}

Bytes EncodeEphemeralKey(const Domain& domain, ByteView value)
{
    const Bytes algorithm =
        EncodeSequence({ToBytes(kGostR3410Algorithm), EncodeSequence({domain.curve, domain.digest})});
    // The leading 00 of a BIT STRING says that its last byte has no unused bits.
    const Bytes key = EncodeTlv(kTagBitString, false, Concat({"00"_hex, EncodeOctetString(value)}));
    return EncodeTlv(kTagContext0, true, Concat({algorithm, key}));
}

Bytes EncodeTransport(ByteView wrappedKey, ByteView paramSet, ByteView ephemeralKey, ByteView ukm)
{
    // The first 32 bytes of wrappedKey are the encrypted key, the last 4 the MAC. An empty
    // ephemeralKey adds nothing, which leaves out the optional element.
    return EncodeSequence({
        EncodeSequence({EncodeOctetString(wrappedKey.first(kKeySize)), EncodeOctetString(wrappedKey.last(kMacSize))}),
        EncodeTlv(kTagContext0, true, Concat({paramSet, ephemeralKey, EncodeOctetString(ukm)})),
    });
}

struct Transport
{
    // Owned, because the encrypted key and the MAC lie apart in the structure and are joined here.
    // The views below point into the bytes being read, which must outlive this object.
    Bytes wrappedKey;
    ByteView paramSet;
    ByteView ephemeralKey; // empty when the sender used a key of their own
    ByteView ukm;
};

// Given to the readers as their error code, so that DecodeTransport can tell a length that runs
// past the end from other errors.
constexpr CK_RV kOutOfRange = CKR_ARGUMENTS_BAD;

// The contents of the next element, whose tag is taken as given.
ByteReader ReadContents(ByteReader& reader)
{
    const uint8_t length = reader.Skip(1).ReadByte();
    return {reader.Read(length == kOneLengthByteFollows ? reader.ReadByte() : length), kOutOfRange};
}

ByteView ReadLast(ByteReader reader, size_t count)
{
    // The reader is a copy, so the caller's position does not move. With 66 bytes left and a count
    // of 64, two are skipped. With fewer bytes than count the skip is 0 and Read fails, where a
    // plain subtraction would wrap around.
    return reader.Skip(reader.Remaining() - std::min(count, reader.Remaining())).Read(count);
}

// Checks the outer sequence and returns its contents.
ByteReader OpenTransport(ByteView bytes)
{
    if (bytes.size() < kShortestTransport) {
        Log("%s: Invalid key size\n");
        Raise(CKR_WRAPPED_KEY_LEN_RANGE);
    }
    ByteReader reader(bytes, kOutOfRange);
    if (reader.ReadByte() != kSequenceByte) {
        Log("%s: ASN.1 bad tag value met\n");
        Raise(CKR_WRAPPED_KEY_INVALID);
    }
    const uint8_t first = reader.ReadByte();
    const size_t length = first == kOneLengthByteFollows ? reader.ReadByte() : first;
    // The contents must fill the buffer exactly. Lengths written in any longer form are refused,
    // so there are at most 255 bytes of contents.
    if ((first >= 0x80 && first != kOneLengthByteFollows) || length != reader.Remaining()) {
        Log("%s: Sequence size doesn't match buffer size\n");
        Raise(CKR_WRAPPED_KEY_LEN_RANGE);
    }
    return reader;
}

Transport ReadTransport(ByteView bytes)
{
    ByteReader reader = OpenTransport(bytes);
    Transport transport;

    ByteReader encryptedKey = ReadContents(reader);
    transport.wrappedKey = ToBytes(encryptedKey.Skip(kHeaderSize).Read(kKeySize));
    // The MAC is taken from the end, which passes over an optional maskKey in between.
    Append(transport.wrappedKey, ReadLast(encryptedKey, kMacSize));

    ByteReader parameters = ReadContents(reader);
    // A second reader looks at the length byte while parameters stays at the tag. The set keeps
    // its header, as in the key attribute: 06 07 makes 9 bytes.
    transport.paramSet = parameters.Read(kHeaderSize + ByteReader(parameters).Skip(1).ReadByte());
    // Exactly 10 bytes left are taken as the UKM with its header. With any other number the
    // ephemeral key must come first.
    if (parameters.Remaining() != kHeaderSize + kUkmSize) {
        if (parameters.PeekByte() != kEphemeralKeyByte) {
            // The position is the whole size less what follows the parameters and what is left of
            // them.
            Log("%s: Unexpected ASN.1 tag while looking for ephimeral key at postition: %.08X\n",
                bytes.size() - reader.Remaining() - parameters.Remaining());
            Raise(CKR_WRAPPED_KEY_INVALID);
        }
        // The key value ends the element, so the algorithm and the headers before it are skipped.
        transport.ephemeralKey = ReadLast(ReadContents(parameters), kPublicKeySize);
    }
    transport.ukm = ReadLast(parameters, kUkmSize);
    return transport;
}

Transport DecodeTransport(ByteView bytes)
{
    try {
        return ReadTransport(bytes);
    } catch (const Error& error) {
        // Only adds a log entry; the error goes on with its code unchanged.
        if (error.Code() == kOutOfRange)
            Log("%s: Out_of_range exception: %s\n", "a length points outside the key transport structure");
        throw;
    }
}

Bytes GetSenderPublicKey(const Transport& transport, const ObjectPtr& senderKey)
{
    // An ephemeral key in the structure takes precedence over senderKey, which may be null.
    if (!transport.ephemeralKey.empty())
        return ToBytes(transport.ephemeralKey);

    Bytes value = senderKey ? senderKey->GetAttribute(CKA_VALUE) : Bytes();
    if (value.empty()) {
        Log("%s: Failed to extract public key value from params->hKey\n");
        Raise(CKR_MECHANISM_PARAM_INVALID);
    }
    return value;
}

} // namespace

size_t GetGost28147WrappedKeySize()
{
    return kKeySize + kMacSize;
}

Bytes Gost28147WrapKey(OperationFactory& factory, const CK_MECHANISM& mechanism, const ObjectPtr& wrappingKey,
                       const ObjectPtr& key)
{
    Require(IsGostSecretKey(wrappingKey), CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
    Require(IsGostSecretKey(key), CKR_KEY_NOT_WRAPPABLE);
    const Bytes value = key->GetAttribute(CKA_VALUE, false);
    Require(value.size() == kKeySize, CKR_KEY_NOT_WRAPPABLE);
    Bytes ukm = GetGost28147IV(mechanism);

    Bytes wrapped = factory.EncryptDecrypt(kEcb, wrappingKey, true, value);
    // The MAC covers the plain key, not the encrypted one, and starts from the UKM.
    Append(wrapped, factory.Sign(WithUkm(CKM_GOST28147_MAC, ukm), wrappingKey, value));
    return wrapped;
}

ObjectPtr Gost28147UnwrapKey(OperationFactory& factory, const CK_MECHANISM& mechanism, const ObjectPtr& unwrappingKey,
                             ByteView wrappedKey, const AttributeList& keyTemplate)
{
    Require(IsGostSecretKey(unwrappingKey), CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
    Require(wrappedKey.size() == GetGost28147WrappedKeySize(), CKR_WRAPPING_KEY_SIZE_RANGE);
    Bytes ukm = GetGost28147IV(mechanism);

    const Bytes value = factory.EncryptDecrypt(kEcb, unwrappingKey, false, wrappedKey.first(kKeySize));
    // The MAC can be checked only on the decrypted value, and the object is not built until this
    // call has returned.
    factory.Verify(WithUkm(CKM_GOST28147_MAC, ukm), unwrappingKey, value, wrappedKey.last(kMacSize));

    AttributeList key = keyTemplate;
    // Set after the template is copied, so both values win over the template's. A key that came
    // from outside was not generated locally.
    key.SetAttributeBool(CKA_LOCAL, false);
    key.SetAttribute(CKA_VALUE, value);
    return std::make_shared<AppletObject>(std::move(key));
}

size_t GetGostR3410WrappedKeySize(const CK_GOSTR3410_KEY_WRAP_PARAMS& parameter, const ObjectPtr& key,
                                  const ObjectPtr& wrappingKey, const ObjectPtr& senderKey)
{
    // An upper bound, not the exact size. With three parameter sets of 9 bytes each and an
    // ephemeral key it is 9 + 61 + 80 + 9 + 9 = 168, while the encoded structure takes 167.
    const size_t size = GetWrapParamSet(parameter, key).size() + kTransportOverhead;
    if (senderKey)
        return size;
    const Domain domain(wrappingKey);
    return size + kEphemeralKeyOverhead + domain.curve.size() + domain.digest.size();
}

Bytes GostR3410WrapKey(OperationFactory& factory, const CK_GOSTR3410_KEY_WRAP_PARAMS& parameter,
                       const ObjectPtr& wrappingKey, const ObjectPtr& key, const ObjectPtr& senderKey)
{
    Require(IsKey(wrappingKey, CKO_PUBLIC_KEY, CKK_GOSTR3410), CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
    const Bytes recipient = wrappingKey->GetAttribute(CKA_VALUE, false);
    Require(recipient.size() == kPublicKeySize, CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
    Require(IsGostSecretKey(key), CKR_KEY_NOT_WRAPPABLE);
    // Fixed once, because the derivation, the wrapping and the structure must all use the same
    // UKM. Like the checks above, this comes before a key pair is generated.
    Bytes ukm = GetWrapUkm(factory, parameter);
    const Bytes paramSet = GetWrapParamSet(parameter, key);

    // With a sender key the pair stays empty and both guards hold null.
    const KeyPair ephemeral = senderKey ? KeyPair() : GenerateEphemeralPair(factory, Domain(wrappingKey));
    const TemporaryKeyGuard publicGuard(factory, ephemeral.publicKey);
    const TemporaryKeyGuard privateGuard(factory, ephemeral.privateKey);
    // Declared after the other guards, so this key is destroyed before the ephemeral pair.
    const TemporaryKeyGuard keyEncryptionKey =
        DeriveKeyEncryptionKey(factory, senderKey ? senderKey : ephemeral.privateKey, recipient, ukm, paramSet);

    Bytes wrapped(GetGost28147WrappedKeySize());
    // Passes the size of the buffer in and brings back the number of bytes written, which must be
    // all 36.
    auto length = static_cast<CK_ULONG>(wrapped.size());
    factory.WrapKey(WithUkm(CKM_GOST28147_KEY_WRAP, ukm), keyEncryptionKey.Get(), key, nullptr, wrapped.data(), length);
    Assert(length == wrapped.size(), "length == wrapped.size()");

    const Bytes ephemeralKey =
        senderKey ? Bytes() : EncodeEphemeralKey(Domain(wrappingKey), ephemeral.publicKey->GetAttribute(CKA_VALUE));
    return EncodeTransport(wrapped, paramSet, ephemeralKey, ukm);
}

ObjectPtr GostR3410UnwrapKey(OperationFactory& factory, const CK_GOSTR3410_KEY_WRAP_PARAMS& parameter,
                             const ObjectPtr& unwrappingKey, const ObjectPtr& senderKey, ByteView wrappedKey,
                             const AttributeList& keyTemplate)
{
    const Transport transport = DecodeTransport(wrappedKey);
    const Bytes sender = GetSenderPublicKey(transport, senderKey);
    const ByteView expectedUkm = ParameterBytes(parameter.pUKM, parameter.ulUKMLen);
    // The caller's UKM is only compared here; without one the UKM of the structure is accepted.
    if (parameter.pUKM && !Equal(expectedUkm, transport.ukm)) {
        Log("%s: UKM in ASN.1 structure and pUKM param doesn't match\n");
        Raise(CKR_WRAPPED_KEY_INVALID);
    }

    Bytes ukm = ToBytes(transport.ukm);
    // The recipient's private key and the sender's public key, with the same UKM and parameter
    // set, give the key that the sender derived.
    const TemporaryKeyGuard keyEncryptionKey =
        DeriveKeyEncryptionKey(factory, unwrappingKey, sender, ukm, transport.paramSet);
    // The guard destroys the key encryption key after this call has produced the result.
    return factory.UnwrapKey(WithUkm(CKM_GOST28147_KEY_WRAP, ukm), keyEncryptionKey.Get(), nullptr,
                             transport.wrappedKey, keyTemplate);
}

} // namespace vk
