/*
 * Decides whether the card can serve a signature mechanism with a given key, and builds the
 * operation that does it. CheckSignatureMechanism judges the mechanism, its parameter and the key;
 * CreateSignatureOperation then picks the class and does not look at the key's attributes again.
 * GOST R 34.10 goes to SignatureOperation, where the card signs and verifies. HMACs and MACs are
 * keyed checksums wrapped in GostSignatureAsDigest, where the host compares the result.
 * Calculations of several steps carry a ticket from their first card step to the later ones.
 */
#include "Applets/Ferrox2/FX2SignatureOperation.h"

#include "Tools/Mechanism.h"

#include <algorithm>

namespace vk::FX2 {
namespace {

// A keyed checksum that the card computes in steps.
class GostInternalDigest : public IDigestOperation
{
public:
    explicit GostInternalDigest(std::shared_ptr<Apdu> apdu) : m_pAPDU(std::move(apdu)) {}

    bool IsMultiPartSupported() const override { return true; }

private:
    // Subclasses supply only the card commands. These run inside Step or Continue, in the order
    // init, any number of updates, final, and must not be called outside them.
    virtual Apdu::Ticket CardInit(Apdu& apdu) = 0;
    virtual void CardUpdate(Apdu& apdu, ByteView data) = 0;
    virtual Bytes CardFinal(Apdu& apdu) = 0;

    void DoInit() override
    {
        // The ticket from this first step is what DoUpdate and DoFinal hand to Continue, so they
        // depend on DoInit having run.
        m_Ticket = m_pAPDU->Step([&] { return CardInit(*m_pAPDU); });
    }

    void DoUpdate(ByteView data) override
    {
        m_pAPDU->Continue(m_Ticket, [&] { CardUpdate(*m_pAPDU, data); });
    }

    size_t DoFinal(MutableByteView out) override
    {
        const Bytes value = m_pAPDU->Continue(m_Ticket, [&] { return CardFinal(*m_pAPDU); });
        // Checked before copying, so a value longer than the caller's buffer raises an error and
        // does not overrun it.
        Require(value.size() <= out.size(), CKR_GENERAL_ERROR);
        return CopyTo(out, value);
    }

    const std::shared_ptr<Apdu> m_pAPDU;
    Apdu::Ticket m_Ticket = 0;
};

// The key stays on the card and is named by its number alone; the algorithm sets both the card
// command and the size of the result.
class GostHMAC : public GostInternalDigest
{
public:
    GostHMAC(std::shared_ptr<Apdu> apdu, Apdu::DigestAlgorithm algorithm, uint8_t keyNumber)
        : GostInternalDigest(std::move(apdu)), m_Algorithm(algorithm), m_KeyNumber(keyNumber)
    {
    }

    size_t GetDigestSize() const override { return DigestSizeOf(m_Algorithm); }

private:
    Apdu::Ticket CardInit(Apdu& apdu) override { return apdu.HmacInit(m_Algorithm, m_KeyNumber); }
    void CardUpdate(Apdu& apdu, ByteView data) override { apdu.HmacUpdate(data); }
    Bytes CardFinal(Apdu& apdu) override { return apdu.HmacFinal(); }

    const Apdu::DigestAlgorithm m_Algorithm;
    const uint8_t m_KeyNumber;
};

class GostMAC : public GostInternalDigest
{
public:
    // The card always starts from zeros.
    GostMAC(std::shared_ptr<Apdu> apdu, const CK_MECHANISM& mechanism) : GostInternalDigest(std::move(apdu))
    {
        // A starting value is accepted only if it changes nothing: eight zero bytes pass, and so
        // does no parameter at all, since all_of holds for an empty range. A single nonzero byte
        // is refused, because the card would ignore it and return a different MAC from the one
        // asked for.
        Require(std::ranges::all_of(ParameterBytes(mechanism), std::logical_not()), CKR_MECHANISM_PARAM_INVALID);
    }

    size_t GetDigestSize() const override { return GOST_MAC_SIGNATURE_SIZE; }

private:
    Apdu::Ticket CardInit(Apdu& apdu) override
    {
        // Tested before CipherInit, so a refused MAC starts nothing on the card.
        Require(!apdu.IsSecureMessagingOn(), CKR_DEVICE_ERROR);
        return apdu.CipherInit(Apdu::CipherOperation::Mac);
    }

    void CardUpdate(Apdu& apdu, ByteView data) override { apdu.CipherUpdate(data); }
    Bytes CardFinal(Apdu& apdu) override { return apdu.CipherFinal(); }
};

// Presents a checksum as a signature. The host does the comparing.
class GostSignatureAsDigest : public ISignatureOperation
{
public:
    explicit GostSignatureAsDigest(std::unique_ptr<IDigestOperation> digest) : m_pDigestOp(std::move(digest)) {}

    bool IsMultiPartSupported() const override { return true; }
    size_t GetSignatureSize() const override { return GetDigestSize(); }
    // Empty until a final step has run, because only ComputeValue fills m_Data.
    const Bytes& GetDigest() const override { return m_Data; }
    size_t GetDigestSize() const override { return m_pDigestOp->GetDigestSize(); }

private:
    void DoInit() override { m_pDigestOp->Init(); }
    void DoUpdate(ByteView data) override { m_pDigestOp->Update(data); }
    size_t DoSignFinal(MutableByteView out) override { return CopyTo(out, ComputeValue()); }

    // The card has no part in the verdict: the checksum is calculated again and compared here. A
    // wrong length gets its own code, and equal lengths are compared in constant time, so timing
    // does not tell how many bytes matched.
    void DoVerifyFinal(ByteView signature) override
    {
        const ByteView value = ComputeValue();
        Require(signature.size() == value.size(), CKR_SIGNATURE_LEN_RANGE);
        Require(EqualInConstantTime(signature, value), CKR_SIGNATURE_INVALID);
    }

    // Finishes the digest, so it can serve only one final step per calculation. The view returned
    // points into m_Data and holds until the next call replaces that.
    ByteView ComputeValue()
    {
        m_Data = m_pDigestOp->Final();
        Require(m_Data.size() == GetSignatureSize(), CKR_GENERAL_ERROR);
        return m_Data;
    }

    const std::unique_ptr<IDigestOperation> m_pDigestOp;
    Bytes m_Data;
};

// Being noreturn, it lets the default case of CreateSignatureOperation end without a return value.
[[noreturn]] void RefuseMechanism(const CK_MECHANISM& mechanism)
{
    Log("%s: Unsupported signature mechanism: 0x%X\n", mechanism.mechanism);
    Raise(CKR_MECHANISM_INVALID);
}

bool IsKey(const AppletObject& key, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE type)
{
    return key.HasAttributeLong(CKA_CLASS, objectClass) && key.HasAttributeLong(CKA_KEY_TYPE, type);
}

} // namespace

// Fails in two ways. A bad parameter raises at once, as the request itself is wrong, while an
// unknown mechanism or an unsuitable key is returned as Declined, which leaves the work to
// software.
std::optional<Declined> CheckSignatureMechanism(const CK_MECHANISM& mechanism, const ObjectPtr& key,
                                                CK_OBJECT_CLASS expectedClass)
{
    const bool hasParameter = mechanism.pParameter || mechanism.ulParameterLen != 0;
    bool fits = false;
    switch (mechanism.mechanism) {
    case CKM_GOST28147_MAC:
        Require(!hasParameter || ParameterBytes(mechanism).size() == GOST_IV_SIZE, CKR_MECHANISM_PARAM_INVALID);
        // The order of the tests matters: AsTokenKey raises for a key without a place on the card,
        // and it is reached only once class, type and the loaded flag fit. The MAC takes no key
        // number later, so only the key in the session slot will do.
        fits = IsKey(*key, CKO_SECRET_KEY, CKK_GOST28147) && key->HasAttributeBool(CKA_VK_KEY_LOADED, true) &&
               AsTokenKey(key).GetKey() == kLoadedSessionKey;
        break;
    case CKM_GOSTR3410:
    case CKM_GOSTR3410_WITH_GOSTR3411:
    case CKM_GOSTR3410_WITH_GOSTR3411_12_256:
        Require(!hasParameter, CKR_MECHANISM_PARAM_INVALID);
        fits = IsKey(*key, expectedClass, CKK_GOSTR3410);
        break;
    case CKM_GOSTR3411_HMAC:
    case CKM_GOSTR3411_12_256_HMAC:
    case CKM_GOSTR3411_12_512_HMAC:
        // An HMAC uses the same secret key in both directions, so expectedClass plays no part
        // here.
        fits = IsKey(*key, CKO_SECRET_KEY, CKK_GOST28147) || IsKey(*key, CKO_SECRET_KEY, CKK_GENERIC_SECRET);
        break;
    default:
        Log("%s: Unsupported signature mechanism: 0x%X\n", mechanism.mechanism);
        return Decline(CKR_MECHANISM_INVALID);
    }
    // Applies to all the mechanisms above: a key of the right type is still declined unless its
    // CKA_TOKEN is true.
    if (!fits || !key->HasAttributeBool(CKA_TOKEN, true))
        return Decline(CKR_KEY_TYPE_INCONSISTENT);
    return std::nullopt;
}

std::unique_ptr<ISignatureOperation>
CreateSignatureOperation(const std::shared_ptr<Apdu>& apdu, const CK_MECHANISM& mechanism, KeyReference key, Bytes pin)
{
    // Moves the PIN out, so it may run only once per call; each case of the switch uses it at most
    // once. HMACs and MACs do not take the PIN.
    const auto signature = [&](std::unique_ptr<DigestOperation> digest) {
        return std::make_unique<SignatureOperation>(apdu, key, std::move(digest), std::move(pin));
    };
    const auto hmac = [&](Apdu::DigestAlgorithm algorithm) {
        return std::make_unique<GostSignatureAsDigest>(std::make_unique<GostHMAC>(apdu, algorithm, key.number));
    };

    switch (mechanism.mechanism) {
    case CKM_GOSTR3410:
        // Without a digest operation the caller's data is taken as the finished hash.
        return signature(nullptr);
    case CKM_GOSTR3410_WITH_GOSTR3411:
        return signature(std::make_unique<DigestOperation>(apdu, CKM_GOSTR3411));
    case CKM_GOSTR3410_WITH_GOSTR3411_12_256:
        return signature(std::make_unique<DigestOperation>(apdu, CKM_GOSTR3411_12_256));
    case CKM_GOSTR3411_HMAC:
        return hmac(Apdu::Gost94);
    case CKM_GOSTR3411_12_256_HMAC:
        return hmac(Apdu::Gost94_256);
    case CKM_GOSTR3411_12_512_HMAC:
        return hmac(Apdu::Gost94_512);
    case CKM_GOST28147_MAC:
        return std::make_unique<GostSignatureAsDigest>(std::make_unique<GostMAC>(apdu, mechanism));
    default:
        RefuseMechanism(mechanism);
    }
}

SignatureOperation::SignatureOperation(std::shared_ptr<Apdu> apdu, KeyReference key,
                                       std::unique_ptr<DigestOperation> digest, Bytes pin)
    : DigestingSignature(std::move(digest)), m_pAPDU(std::move(apdu)), m_Key(key), m_Pin(std::move(pin))
{
}

// Runs the closing card command and returns whatever that returns, nothing in the case of Verify.
// With a digest operation the command continues under the digest's ticket, which ties it to the
// hash that the card has just calculated. Otherwise it is a step of its own and needs the hash
// from the caller.
template <class Function>
auto SignatureOperation::Finish(Function&& function)
{
    if (m_pDigestOp)
        return m_pAPDU->Continue(m_pDigestOp->GetTicket(), function);
    // Given no hash, the card would take whichever it still holds.
    Require(!m_Digest.empty(), CKR_DATA_LEN_RANGE);
    return m_pAPDU->Step(function);
}

size_t SignatureOperation::DoSignFinal(MutableByteView out)
{
    return CopyTo(out, Finish([&] { return m_pAPDU->Sign(m_Key.number, m_Pin, m_Digest); }));
}

void SignatureOperation::DoVerifyFinal(ByteView signature)
{
    // Checked before Finish, so a signature of the wrong length never reaches the card.
    Require(signature.size() == GOST_SIGNATURE_SIZE, CKR_SIGNATURE_LEN_RANGE);
    Finish([&] { m_pAPDU->Verify(m_Key, signature, m_Digest); });
}

} // namespace vk::FX2
