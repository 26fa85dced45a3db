// What the card's keys are used for: session operations, key transport, derivation, and random numbers.
#include "Applets/Ferrox2/Ferrox2.h"

#include "Applets/Ferrox2/FX2CryptoOperation.h"
#include "Software/SWDigestFactory.h"
#include "Tools/Functions.h"

#include <algorithm>

namespace vk::FX2 {
namespace {

constexpr CK_FLAGS kSignAndVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;

// Not a full list of what the functions below accept: CKM_GOST28147, CKM_GOSTR3410_KEY_WRAP and
// CKM_GOSTR3410_DERIVE are handled there without an entry here.
constexpr MechanismEntry kMechanisms[] = {
    {CKM_GOSTR3410_KEY_PAIR_GEN, 0, 0, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410, 0, 0, kSignAndVerify},
    {CKM_GOSTR3410_WITH_GOSTR3411, 0, 0, kSignAndVerify},
    {CKM_GOSTR3410_WITH_GOSTR3411_12_256, 0, 0, kSignAndVerify},
    {CKM_GOSTR3411, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_GOSTR3411_12_256, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_GOSTR3411_12_512, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_GOSTR3411_12_256_HMAC, 0, 0, kSignAndVerify},
    {CKM_GOSTR3411_12_512_HMAC, 0, 0, kSignAndVerify},
    {CKM_GOSTR3411_HMAC, 0, 0, kSignAndVerify},
    {CKM_CMS_SIG, 0, 0, CKF_HW | CKF_SIGN},
    {CKM_VK_CERTIFICATE_VERIFY, 0, 0, CKF_HW | CKF_VERIFY},
};

bool HasAnyParameter(const CK_MECHANISM& mechanism)
{
    // Either half counts, so a null pointer with a length, or a pointer with length zero, is still
    // a parameter and goes on to be refused by the callers' size checks.
    return mechanism.pParameter || mechanism.ulParameterLen != 0;
}

// Whether the card's cipher takes the mechanism and its parameter, the IV.
bool IsCardCipher(const CK_MECHANISM& mechanism)
{
    return mechanism.mechanism == CKM_GOST28147 &&
           (!HasAnyParameter(mechanism) || (mechanism.pParameter && mechanism.ulParameterLen == GOST_IV_SIZE));
}

Bytes GetCipherIv(const CK_MECHANISM& mechanism)
{
    // Without a parameter the IV is GOST_IV_SIZE zero bytes. The size of a given one is not looked
    // at here, so IsCardCipher must have accepted the mechanism first.
    if (!HasAnyParameter(mechanism))
        return Bytes(GOST_IV_SIZE);
    return ToBytes(ParameterBytes(mechanism));
}

// The two ends of a key transport: a pair of this card, and any public key that it knows.
struct TransportKeys
{
    TransportKeys(const ObjectPtr& parameterKey, const ObjectPtr& peerKey)
        : own(AsTokenKey(parameterKey).GetKey()), peer(AsTokenKey(peerKey).GetKey())
    {
        // The card is told only the number of its own key, so the kind has to be settled here. The
        // two failures carry different codes because one key came in the mechanism parameter and
        // the other as an argument of the call.
        Require(own.kind == Kind::KeyPair, CKR_MECHANISM_PARAM_INVALID);
        Require(peer.kind == Kind::KeyPair || peer.kind == Kind::PublicKey, CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
    }

    KeyReference own;
    KeyReference peer;
};

uint8_t DerivationBase(const ObjectPtr& baseKey)
{
    const KeyReference key = AsTokenKey(baseKey).GetKey();
    // The kind alone does not single out the private half: a public key object can refer to a key
    // pair too, as DerivationPeer shows. Hence the class is checked as well.
    if (key.kind != Kind::KeyPair || !baseKey->HasAttributeLong(CKA_CLASS, CKO_PRIVATE_KEY)) {
        Log("%s: Base key must be private key of key pair\n");
        Raise(CKR_KEY_TYPE_INCONSISTENT);
    }
    return key.number;
}

KeyReference DerivationPeer(const ObjectPtr& peerKey)
{
    const KeyReference key = AsTokenKey(peerKey).GetKey();
    // The class is checked before the kind, so the private object of a pair is refused although
    // its kind is KeyPair. The virtual certificate key is translated to the reference by which the
    // card knows it; other public keys go through as they are.
    if (peerKey->HasAttributeLong(CKA_CLASS, CKO_PUBLIC_KEY)) {
        if (key.kind == Kind::VirtualCertificatePublicKey)
            return kCertificateKey;
        if (key.kind == Kind::PublicKey || key.kind == Kind::KeyPair)
            return key;
    }
    Log("%s: Key from derive params must be public key\n");
    Raise(CKR_KEY_TYPE_INCONSISTENT);
}

} // namespace

void Ferrox2::RegisterMechanisms(const MechanismRegistrar& add)
{
    for (const MechanismEntry& entry : kMechanisms)
        add(entry);
}

Offer<std::unique_ptr<IDigestOperation>> Ferrox2::CreateDigestOperation(const CK_MECHANISM& mechanism)
{
    // Naming the parameter set is how a caller asks for the hash on the host.
    if (mechanism.mechanism == CKM_GOSTR3411 && HasAnyParameter(mechanism)) {
        // A wrong parameter set raises instead of declining, so the request ends here and is not
        // offered on to software.
        Require(Equal(ParameterBytes(mechanism), OID::kGostR3411CryptoPro), CKR_MECHANISM_PARAM_INVALID);
        return SWDigestFactory::Create(mechanism);
    }
    // A decline is passed on as the answer, which leaves the request to software. It is tested
    // before the operation is built.
    if (const auto declined = DigestOperation::CheckMechanism(mechanism.mechanism))
        return *declined;
    return std::make_unique<DigestOperation>(m_pAPDU, mechanism.mechanism);
}

Offer<std::unique_ptr<ICryptoOperation>> Ferrox2::CreateEncryptOperation(const CK_MECHANISM& mechanism,
                                                                         const ObjectPtr& key)
{
    return CreateCipher(Apdu::CipherOperation::Encrypt, mechanism, key);
}

Offer<std::unique_ptr<ICryptoOperation>> Ferrox2::CreateDecryptOperation(const CK_MECHANISM& mechanism,
                                                                         const ObjectPtr& key)
{
    return CreateCipher(Apdu::CipherOperation::Decrypt, mechanism, key);
}

Offer<std::unique_ptr<ICryptoOperation>> Ferrox2::CreateCipher(Apdu::CipherOperation direction,
                                                               const CK_MECHANISM& mechanism, const ObjectPtr& key)
{
    RequireUser(CKU_USER);
    // A decline rather than an error, since software may still take a mechanism or an IV size that
    // the card's cipher does not.
    if (!IsCardCipher(mechanism))
        return Decline(CKR_MECHANISM_INVALID);
    Bytes iv = GetCipherIv(mechanism);
    // Compared by identity, not by attributes: the cipher command gets no key reference, so only
    // the one object that stands for the key loaded in the card will do.
    if (key != m_pVirtualSecretKey)
        return Decline(CKR_KEY_TYPE_INCONSISTENT);

    // A loaded key serves one operation, of one thread.
    const auto card = scComm->Lock();
    // The lock taken above covers both this test and the clearing of the flag below. Without it
    // two threads could each find the key loaded and both start an operation on it.
    if (!key->HasAttributeBool(CKA_VK_KEY_LOADED, true))
        return Decline(CKR_KEY_TYPE_INCONSISTENT);
    auto operation = std::make_unique<CryptoOperation>(m_pAPDU, direction, std::move(iv));
    // Cleared only once the operation exists, so a failure to build it leaves the key usable.
    // WrapKey and UnwrapKey set the flag again.
    key->SetAttributeBool(CKA_VK_KEY_LOADED, false);
    return operation;
}

Offer<std::unique_ptr<ISignatureOperation>> Ferrox2::CreateSignOperation(const CK_MECHANISM& mechanism,
                                                                         const ObjectPtr& key)
{
    RequireUser(CKU_USER);
    return CreateSignature(mechanism, key, CKO_PRIVATE_KEY, pLoginState->GetContextSpecificPin());
}

Offer<std::unique_ptr<ISignatureOperation>> Ferrox2::CreateVerifyOperation(const CK_MECHANISM& mechanism,
                                                                           const ObjectPtr& key)
{
    RequireUser(CKU_USER);
    // Ordinary verification shares CreateSignature with signing, but expects a public key and
    // passes an empty PIN, where signing hands over the context-specific one.
    if (mechanism.mechanism != CKM_VK_CERTIFICATE_VERIFY)
        return CreateSignature(mechanism, key, CKO_PUBLIC_KEY, {});

    Require(!HasAnyParameter(mechanism), CKR_MECHANISM_PARAM_INVALID);
    // The callback holds a bare pointer to this driver, so the operation must not outlive it.
    // Through it the key taken from the certificate reaches SetVirtualCertificatePublicKey.
    return std::make_unique<VerifyCertificate>(m_pAPDU, key,
                                               std::bind_front(&Ferrox2::SetVirtualCertificatePublicKey, this));
}

Offer<std::unique_ptr<ISignatureOperation>>
Ferrox2::CreateSignature(const CK_MECHANISM& mechanism, const ObjectPtr& key, CK_OBJECT_CLASS expectedClass, Bytes pin)
{
    // As for a cipher.
    const bool usesUpKey = mechanism.mechanism == CKM_GOST28147_MAC && key == m_pVirtualSecretKey;
    // Locked before the mechanism check, so that check, creation and the clearing of the flag form
    // one step for the loaded key. Other keys have no such flag to guard and get a default
    // CardLock.
    const auto card = usesUpKey ? scComm->Lock() : SCSender::CardLock();

    if (const auto declined = CheckSignatureMechanism(mechanism, key, expectedClass))
        return *declined;
    auto operation = CreateSignatureOperation(m_pAPDU, mechanism, AsTokenKey(key).GetKey(), std::move(pin));
    // Reached only after a successful creation: a declined or failed request does not use up the
    // loaded key.
    if (usesUpKey)
        key->SetAttributeBool(CKA_VK_KEY_LOADED, false);
    return operation;
}

void Ferrox2::SetVirtualCertificatePublicKey(const CertificateKey& key)
{
    AttributeList attributes;
    attributes.SetAttributeLong(CKA_KEY_TYPE, key.type);
    attributes.SetAttribute(CKA_VALUE, key.value);
    attributes.SetAttribute(CKA_GOSTR3410_PARAMS, key.curve);
    attributes.SetAttribute(CKA_GOSTR3411_PARAMS, key.digestParameters);
    attributes.SetAttributeBool(CKA_VK_KEY_LOADED, true);
    // The existing object is updated in place, not replaced, so everyone who already holds it sees
    // the key of the certificate verified last.
    m_pVirtualCertificatePublicKey->MergeAttributes(attributes);
}

Offer<> Ferrox2::WrapKey(const CK_MECHANISM& mechanism, const ObjectPtr& wrappingKey, const ObjectPtr& key,
                         const ObjectPtr& parameterKey, CK_BYTE* pWrappedKey, CK_ULONG& wrappedKeyLength)
{
    if (mechanism.mechanism != CKM_GOSTR3410_KEY_WRAP)
        return Decline(CKR_MECHANISM_INVALID);
    RequireUser(CKU_USER);
    Require(parameterKey, CKR_MECHANISM_PARAM_INVALID);
    // A false result ends the call as served, before the keys are examined or the card is asked
    // for anything.
    if (!CheckOutputBuffer(pWrappedKey, &wrappedKeyLength, kWrappedKeySize))
        return {};
    const TransportKeys keys(parameterKey, wrappingKey);
    // The wrap command below names only the two transport keys and not the key to be wrapped, so
    // any key other than the loaded session key has to be turned away here.
    Require(AsTokenKey(key).GetKey() == kLoadedSessionKey, CKR_WRAPPED_KEY_INVALID);

    ExecuteInTransaction([&] {
        const Bytes wrapped = m_pAPDU->WrapKey(keys.own.number, keys.peer);
        // The caller's buffer was checked for exactly kWrappedKeySize bytes, so an answer of
        // another length must fail before the copy.
        Require(wrapped.size() == kWrappedKeySize, CKR_GENERAL_ERROR);
        CopyTo({pWrappedKey, kWrappedKeySize}, wrapped);
        // Comes last, so a failed wrap leaves the flag as it was. Once set, the key can serve one
        // cipher or MAC operation.
        m_pVirtualSecretKey->SetAttributeBool(CKA_VK_KEY_LOADED, true);
    });
    return {};
}

Offer<ObjectPtr> Ferrox2::UnwrapKey(const CK_MECHANISM& mechanism, const ObjectPtr& unwrappingKey,
                                    const ObjectPtr& parameterKey, ByteView wrappedKey,
                                    const AttributeList& keyTemplate)
{
    if (mechanism.mechanism != CKM_GOSTR3410_KEY_WRAP)
        return Decline(CKR_MECHANISM_INVALID);
    Require(parameterKey, CKR_MECHANISM_PARAM_INVALID);
    RequireUser(CKU_USER);
    const TransportKeys keys(parameterKey, unwrappingKey);
    Require(wrappedKey.size() == kWrappedKeySize, CKR_WRAPPED_KEY_LEN_RANGE);

    AttributeList attributes = keyTemplate;
    attributes.Merge(VirtualSecretKeyAttributes());
    // Set after the caller's template was taken over, so that a template cannot claim the key is
    // not loaded.
    attributes.SetAttributeBool(CKA_VK_KEY_LOADED, true);
    ExecuteInTransaction([&] {
        m_pAPDU->UnwrapKey(keys.own.number, keys.peer, wrappedKey);
        // Merged only after the card took the key; if the command throws, the object keeps
        // describing the earlier state.
        m_pVirtualSecretKey->MergeAttributes(attributes);
    });
    // Each unwrapping returns this same object, so a second one changes what holders of the first
    // result see.
    return m_pVirtualSecretKey;
}

Offer<ObjectPtr> Ferrox2::DeriveKey(const CK_MECHANISM& mechanism, const ObjectPtr& baseKey,
                                    const AttributeList& keyTemplate, const KeyCreator& /*keyCreator*/)
{
    if (mechanism.mechanism != CKM_GOSTR3410_DERIVE)
        return Decline(CKR_MECHANISM_INVALID);
    // The public data is the handle of the peer's public key.
    const auto parameter = GetParameter<CK_GOSTR3410_DERIVE_PARAMS>(mechanism);
    // Only a derivation without a KDF is served, and the public data must be exactly as long as an
    // object handle: a raw public key in its place fails here.
    Require(parameter.kdf == CKD_NULL && parameter.pPublicData &&
                parameter.ulPublicDataLen == sizeof(CK_OBJECT_HANDLE) && parameter.pUKM &&
                parameter.ulUKMLen == GOST_UKM_SIZE,
            CKR_MECHANISM_PARAM_INVALID);
    if (keyTemplate.HasAttributeBool(CKA_TOKEN, true)) {
        Log("%s: CKA_TOKEN cannot be CK_TRUE for derived key\n");
        Raise(CKR_TEMPLATE_INCONSISTENT);
    }
    const uint8_t base = DerivationBase(baseKey);
    const KeyReference peer = DerivationPeer(GetObjectByHandle(ReadRecord<CK_OBJECT_HANDLE>(parameter.pPublicData)));

    const Bytes value = ExecuteInTransaction([&] {
        // The card's answer is the value of the derived key itself, so the exchange is refused
        // unless secure messaging is on. The test runs inside the transaction, together with the
        // command it protects.
        if (!m_pAPDU->IsSecureMessagingOn()) {
            Log("%s: C_DeriveKey disabled if secure messaging not exists\n");
            Raise(CKR_DEVICE_ERROR);
        }
        return m_pAPDU->DeriveKey(base, peer, {parameter.pUKM, GOST_UKM_SIZE});
    });

    AttributeList key = keyTemplate;
    // These are set over a copy of the template, so they win over whatever the caller asked for:
    // the key is a session object and is not offered for encryption or decryption.
    key.SetAttributeBool(CKA_TOKEN, false);
    key.SetAttributeLong(CKA_KEY_TYPE, CKK_GOST28147);
    key.SetAttributeBool(CKA_LOCAL, true);
    key.SetAttributeBool(CKA_ENCRYPT, false);
    key.SetAttributeBool(CKA_DECRYPT, false);
    key.SetAttribute(CKA_VALUE, value);
    return BuildTokenObject({}, {Kind::DerivedKey, 0}, key);
}

Offer<> Ferrox2::GenerateRandom(MutableByteView out)
{
    Require(pLoginState->IsUserType(CKU_USER), CKR_USER_TYPE_INVALID);
    ExecuteInTransaction([&] {
        // The reverse of DeriveKey: here secure messaging must be off.
        RefuseIfSecureMessaging("%s: C_GenerateRandom disabled if secure messaging enabled\n");
        while (!out.empty()) {
            const Bytes random = m_pAPDU->GetRandom();
            // Each answer is cut to what is still wanted, and the view then moves past the bytes
            // copied. If the card gave 8 bytes at a time, a request for 20 would copy 8, 8 and 4.
            // An empty request asks for no random bytes at all.
            out = out.subspan(CopyTo(out, ByteView(random).first(std::min(random.size(), out.size()))));
        }
    });
    return {};
}

} // namespace vk::FX2
