/*
 * Creates, stores, deletes and exchanges keys, and checks certificates against them. Stored keys
 * of all kinds share the keys map under numbers from 1 upwards. Number 0 stands for keys kept
 * apart from it: channelKey when a pair is asked for, certificateKey when a public key is. The
 * session key has no number here; TransportKey creates or receives it for the cipher commands.
 * Lookups go through KeyAt, which also checks the kind.
 */
#include "sim/Ferrox2/Fx2Applet.h"

namespace sim {

using namespace fx2;

namespace {

constexpr uint8_t kImport = 0;
constexpr uint8_t kGenerate = 1;
constexpr uint8_t kWrap = 1;
constexpr uint8_t kUnwrap = 2;

constexpr uint32_t kBitString = 0x03;
constexpr uint32_t kOctetString = 0x04;
constexpr uint32_t kOid = 0x06;
constexpr uint32_t kSequence = 0x30;
constexpr uint32_t kVersion = 0xA0;
constexpr size_t kFieldsBeforeKey = 5; // serial number, algorithm, issuer, validity, subject

// Ties the two object identifiers of an algorithm, one for keys and one for signatures, to the
// edition and digest they imply.
struct Algorithm
{
    std::string_view keyOid;
    std::string_view signatureOid;
    gost::Edition edition;
    const char* digest;
};

constexpr Algorithm kAlgorithms[] = {
    {"2A 85 03 02 02 13", "2A 85 03 02 02 03", gost::Edition::R2001, gost::kDigest94},
    {"2A 85 03 07 01 01 01 01", "2A 85 03 07 01 01 03 02", gost::Edition::R2012, gost::kDigest256},
};

// The member pointer chooses which of the two identifiers is compared, so one table serves both
// subject keys and signatures. An identifier outside the table is refused.
const Algorithm& FindAlgorithm(const Tlv& identifier, std::string_view Algorithm::*role)
{
    const Bytes oid = RequireTlv(identifier.value, kOid);
    for (const Algorithm& algorithm : kAlgorithms)
        if (FromHex(algorithm.*role) == oid)
            return algorithm;
    Refuse(status::kWrongKeyKind);
}

Bytes BitsOf(const Tlv& bitString)
{
    Cursor bits(bitString.value);
    // The first byte of a DER bit string counts its unused bits; only whole bytes are accepted.
    Require(bitString.tag == kBitString && bits.U8() == 0, sw::kWrongData);
    return bits.TakeRest();
}

CardKey SubjectKey(const Tlv& signedPart)
{
    Cursor fields(signedPart.value);
    size_t skipped = 0;
    // The version field is optional and does not count, so the loop reads six fields when it is
    // present and five when it is not.
    while (skipped < kFieldsBeforeKey)
        if (fields.TakeTlv().tag != kVersion)
            ++skipped;
    const std::vector<Tlv> info = ParseTlvs(fields.TakeTlv().value);
    Require(info.size() == 2, sw::kWrongData);
    const gost::Edition edition = FindAlgorithm(info[0], &Algorithm::keyOid).edition;
    // The point is an octet string inside the bit string, and each of its halves is reversed to
    // get the card's byte order.
    const Bytes point = gost::ReverseHalves(RequireTlv(BitsOf(info[1]), kOctetString));
    Require(gost::IsOnCurve(kCurve, point), sw::kWrongData);
    return {.kind = KeyKind::Public, .edition = edition, .point = point};
}

// The edition, then the number of the one curve.
gost::Edition TakeEdition(Cursor& data)
{
    const auto edition = static_cast<gost::Edition>(data.U8());
    // This check makes the cast above harmless for unknown values. The curve number is read only
    // if the edition is accepted.
    Require((edition == gost::Edition::R2001 || edition == gost::Edition::R2012) && data.U8() == 1, sw::kWrongData);
    return edition;
}

// The edition of the card's own key decides how the agreement is computed; the peer's is not
// consulted.
Bytes Agree(const CardKey& own, const CardKey& peer, ByteView ukm)
{
    return gost::Agree(kCurve, own.edition, own.secret, peer.point, ukm);
}

} // namespace

Answer Fx2Applet::ImportPublicKey(const Command& command)
{
    RequireSo();
    Cursor data(command.data);
    // Initialisers in braces run in order, so the edition and curve bytes are consumed before the
    // point.
    const CardKey key{.kind = KeyKind::Public, .edition = TakeEdition(data), .point = data.Take(gost::kPointSize)};
    data.ExpectEnd();
    Require(gost::IsOnCurve(kCurve, key.point), sw::kWrongData);
    return StoreKey(key);
}

Answer Fx2Applet::CreateSecretKey(const Command& command)
{
    Require(command.p2 == kImport || command.p2 == kGenerate, sw::kWrongParameters);
    RequireSo();
    Require(command.data.size() == (command.p2 == kImport ? gost::kKeySize : 0), sw::kWrongLength);
    if (command.p2 == kImport)
        return StoreKey({.kind = KeyKind::Secret, .secret = command.data});
    const Bytes value = random(gost::kKeySize);
    // Only a generated value is returned after the key number, since the host already knows an
    // imported one. With no free slot StoreKey throws and nothing is revealed.
    return Join(StoreKey({.kind = KeyKind::Secret, .secret = value}), value);
}

Answer Fx2Applet::GenerateKeyPair(const Command& command)
{
    RequireUser();
    Require(!m_Channel, status::kWrongState);
    Require(command.data.size() == 3, sw::kWrongLength);
    Cursor data(command.data);
    CardKey key = NewKeyPair(TakeEdition(data));
    key.needsSignaturePin = data.U8() != 0;
    return StoreKey(std::move(key));
}

Answer Fx2Applet::DeleteKey(const Command& command)
{
    Require(command.data.size() == 2, sw::kWrongLength);
    RequireLogin();
    const auto kind = static_cast<KeyKind>(command.data.front());
    const uint8_t number = command.data.back();
    // Called only for its refusals: the key must exist and be of the kind named.
    KeyAt(kind, number);
    // Number 0 gets past KeyAt but cannot be deleted. Pairs need the user, while for other kinds
    // any login will do.
    Require(number != 0 && (kind != KeyKind::Pair || IsVerified(PinId::User)), status::kAccessDenied);
    keys.erase(number);
    return {};
}

Answer Fx2Applet::ReadPublicKey(const Command& command)
{
    Require(command.data.size() == 2, sw::kWrongLength);
    Cursor data(command.data);
    return TakePublicKey(data).point;
}

Answer Fx2Applet::TransportKey(const Command& command)
{
    Require(command.p2 == kWrap || command.p2 == kUnwrap, sw::kWrongParameters);
    RequireUser();
    Cursor data(command.data);
    const CardKey& own = OwnKeyPair(data.U8());
    const CardKey& peer = TakePublicKey(data);
    Require(data.U8() == 1, sw::kWrongData);

    if (command.p2 == kWrap) {
        data.ExpectEnd();
        // An existing session key is wrapped again rather than replaced, so the same key can be
        // sent to several peers.
        if (sessionKey.empty())
            sessionKey = random(gost::kKeySize);
        const Bytes ukm = NewUkm();
        return gost::WrapKey(kSBox, Agree(own, peer, ukm), ukm, sessionKey);
    }
    const Bytes wrapped = data.TakeRest();
    // The wrapped key begins with its UKM, which is needed to agree on the key that unwraps it.
    const Bytes kek = Agree(own, peer, Cursor(wrapped).Take(gost::kUkmSize));
    const std::optional<Bytes> key = gost::UnwrapKey(kSBox, kek, wrapped);
    if (!key)
        return status::kBadSignature;
    sessionKey = *key;
    return {};
}

Answer Fx2Applet::DeriveKey(const Command& command)
{
    RequireUser();
    // The answer is the agreed key itself, so it may leave the card only through the channel.
    Require(m_Protected, status::kChannelNeeded);
    Cursor data(command.data);
    const CardKey& own = OwnKeyPair(data.U8());
    const CardKey& peer = TakePublicKey(data);
    return Agree(own, peer, data.TakeRest());
}

Answer Fx2Applet::VerifyCertificate(const Command& command)
{
    Require(command.data.size() == 1, sw::kWrongLength);
    RequireUser();
    // The command names no kind of key, which is why all kinds share one range of numbers.
    const uint8_t number = command.data.front();
    // Number 0 is never in the map and so counts as public, which makes certificateKey the issuer.
    // A chain can thus be followed by verifying one certificate after another.
    const bool isPair = keys.contains(number) && keys.at(number).kind == KeyKind::Pair;
    const CardKey& issuer = KeyAt(isPair ? KeyKind::Pair : KeyKind::Public, number);

    const std::vector<Tlv> parts = ParseTlvs(RequireTlv(SelectedFile(Right::Read).data, kSequence));
    Require(parts.size() == 3, sw::kWrongData);
    const char* digest = FindAlgorithm(parts[1], &Algorithm::signatureOid).digest;
    // The signature covers the signed part with its tag and length, so these are put back before
    // hashing.
    const Bytes hash = Reversed(Digest(digest, EncodeTlv(parts[0].tag, parts[0].value)));
    Require(gost::Verify(kCurve, issuer.point, hash, gost::SwapHalves(BitsOf(parts[2]))), status::kBadSignature);
    // Comes last because issuer may refer to certificateKey itself. A certificate that fails
    // leaves the previous key in place.
    certificateKey = SubjectKey(parts[0]);
    return {};
}

// Does not store the pair; the caller puts it into channelKey, a key slot or a handshake. The kind
// is left at its default, Pair.
CardKey Fx2Applet::NewKeyPair(gost::Edition edition) const
{
    const gost::KeyPair pair = gost::MakeKeyPair(kCurve, random(gost::kKeySize));
    return {.edition = edition, .secret = pair.secret, .point = pair.point};
}

Bytes Fx2Applet::NewUkm() const
{
    Bytes ukm = random(gost::kUkmSize);
    ukm.at(0) |= 1; // never zero
    return ukm;
}

// Gives out the lowest free number: with 1, 2 and 4 taken, the new key becomes 3. The channel and
// certificate keys use no slot.
Bytes Fx2Applet::StoreKey(CardKey key)
{
    Require(keys.size() < keySlots, status::kNoKeySlot);
    uint8_t number = 1;
    while (keys.contains(number))
        ++number;
    keys[number] = std::move(key);
    return {number};
}

const CardKey& Fx2Applet::KeyAt(KeyKind kind, uint8_t number) const
{
    if (number == 0) {
        const std::optional<CardKey>& key = kind == KeyKind::Pair ? channelKey : certificateKey;
        // The kind is compared here too, so that asking for a secret key number 0 does not return
        // the public certificateKey.
        if (!key || key->kind != kind)
            Refuse(status::kNoSuchKey);
        return *key;
    }
    const auto found = keys.find(number);
    Require(found != keys.end(), status::kNoSuchKey);
    Require(found->second.kind == kind, status::kWrongKeyKind);
    return found->second;
}

const CardKey& Fx2Applet::OwnKeyPair(uint8_t number) const
{
    // The pair number 0 serves the channel alone.
    Require(number != 0, status::kNoSuchKey);
    return KeyAt(KeyKind::Pair, number);
}

const CardKey& Fx2Applet::TakePublicKey(Cursor& data) const
{
    const auto kind = static_cast<KeyKind>(data.U8());
    Require(kind == KeyKind::Public || kind == KeyKind::Pair, status::kWrongKeyKind);
    return KeyAt(kind, data.U8());
}

} // namespace sim
