// Keys, signatures, digests, random numbers and the self-tests.
#include "sim/Ferrox/Codes.h"
#include "sim/Gost.h"

namespace sim {

using namespace fx1;

namespace {

constexpr uint32_t kPublicKeyClass = 2;
constexpr uint32_t kPrivateKeyClass = 3;
constexpr uint32_t kSecretKeyClass = 4;
constexpr uint8_t kParameterSets = 3;
constexpr size_t kMostRandomBytes = 96;

constexpr uint8_t kSignatureTest = 0x10;
constexpr uint8_t kAgreementTest = 0x20;
constexpr uint8_t kCipherTest = 0x30;
constexpr uint8_t kDigestTest = 0x40;
constexpr size_t kTestMessageSize = 96;
constexpr size_t kPinCheckSize = 8;

gost::Curve CurveOf(uint8_t parameterSet)
{
    Require(parameterSet >= 1 && parameterSet <= kParameterSets, rv::kArgumentsBad);
    // The cast relies on gost::Curve being numbered like the parameter sets, 1 to 3; 0 and
    // anything from 4 up are stopped above.
    return static_cast<gost::Curve>(parameterSet);
}

Bytes OidOf(uint8_t parameterSet)
{
    return Join(FromHex("06 07 2A 85 03 02 02 23"), Bytes{parameterSet});
}

uint8_t ParameterSetOf(const Object& publicKey)
{
    const auto oid = publicKey.attributes.find(attribute::kParameterSet);
    // Without the attribute the loop does not run at all, and the key is refused like one with an
    // unknown OID. Set 2 matches 06 07 2A 85 03 02 02 23 02.
    for (uint8_t set = 1; oid != publicKey.attributes.end() && set <= kParameterSets; ++set)
        if (oid->second == OidOf(set))
            return set;
    Refuse(rv::kKeyTypeInconsistent);
}

const Bytes& ValueOf(const Object& publicKey)
{
    const auto value = publicKey.attributes.find(attribute::kValue);
    Require(value != publicKey.attributes.end() && value->second.size() == gost::kPointSize, rv::kKeyTypeInconsistent);
    return value->second;
}

Object MakeKey(ObjectType type, uint32_t objectClass, bool isPrivate, Attributes attributes)
{
    // Numbers inside these attributes are little-endian, unlike those in commands: class 3 is
    // stored as 03 00 00 00. Flags take one byte, 01 or 00.
    attributes[attribute::kClass] = LittleEndian(objectClass, 4);
    attributes[attribute::kToken] = {true};
    attributes[attribute::kPrivate] = {isPrivate};
    return {.type = type, .generated = true, .attributes = std::move(attributes)};
}

Object MakePrivateKey(uint8_t parameterSet, Bytes secret)
{
    Object key = MakeKey(ObjectType::PrivateKey, kPrivateKeyClass, true,
                         {{attribute::kSensitive, {true}},
                          {attribute::kUnwrap, {true}},
                          {attribute::kSign, {true}},
                          {attribute::kValueLength, LittleEndian(gost::kKeySize, 4)},
                          {attribute::kExtractable, {false}},
                          {attribute::kNeverExtractable, {true}},
                          {attribute::kAlwaysSensitive, {true}},
                          {attribute::kModifiable, {true}}});
    key.privateKey = std::move(secret);
    key.parameterSet = parameterSet;
    return key;
}

Bytes Agree(uint8_t parameterSet, ByteView secret, ByteView peer, ByteView ukm)
{
    const gost::Curve curve = CurveOf(parameterSet);
    // A peer point off the curve and a UKM of zeros get the same 6D 71, before the private key is
    // used.
    Require(gost::IsOnCurve(curve, peer) && !Equal(ukm, Bytes(gost::kUkmSize)), rv::kMechanismParamInvalid);
    return gost::Agree(curve, gost::Edition::R2001, secret, peer, Reversed(ukm));
}

Bytes SpoiledIf(bool spoil, Bytes bytes)
{
    // Needs at least one byte when spoil is set, since back() on an empty vector is undefined.
    if (spoil)
        bytes.back() ^= 1;
    return bytes;
}

} // namespace

void FerroxApplet::SeedRandom(std::string_view seed)
{
    // An empty state stands for true randomness. SHA-256 gives 32 bytes whatever the seed, so
    // after this call Draw follows the repeatable sequence.
    m_RandomState = Digest("sha256", FromText(seed));
}

Bytes FerroxApplet::Draw(size_t count)
{
    if (m_RandomState.empty())
        return Random(count);
    Bytes bytes;
    // Each round replaces the state by its hash and puts out the new state. A draw of 40 bytes
    // takes two rounds and throws away 24 of the 64 bytes, so later output depends on the sizes of
    // the draws before it as well as on the seed.
    while (bytes.size() < count) {
        m_RandomState = Digest("sha256", m_RandomState);
        Append(bytes, m_RandomState);
    }
    bytes.resize(count);
    return bytes;
}

Answer FerroxApplet::GenerateRandom(Cursor& data)
{
    const size_t count = data.U16();
    data.ExpectEnd();
    Require(count != 0 && count <= kMostRandomBytes, rv::kDataLenRange);
    // This fault touches the random-bytes command alone; keys and nonces still come from Draw.
    return faults.repeatsRandom ? Bytes(count, 0x5A) : Draw(count);
}

const Object& FerroxApplet::FindKey(uint16_t id, ObjectType type)
{
    const Object& key = Find(id, rv::kKeyHandleInvalid);
    Require(key.type == type, rv::kKeyTypeInconsistent);
    return key;
}

Answer FerroxApplet::GenerateKeyPair(Cursor& data)
{
    const uint8_t parameterSet = data.U8();
    data.ExpectEnd();
    const gost::KeyPair pair = gost::MakeKeyPair(CurveOf(parameterSet), Draw(gost::kKeySize));
    const uint16_t privateId = Add(MakePrivateKey(parameterSet, pair.secret));
    if (faults.scattersKeyPairs)
        ++nextId;
    try {
        const uint16_t publicId =
            Add(MakeKey(ObjectType::PublicKey, kPublicKeyClass, false,
                        {{attribute::kParameterSet, OidOf(parameterSet)}, {attribute::kValue, pair.point}}));
        return Join(BigEndian(privateId, 2), BigEndian(publicId, 2));
    } catch (const Refusal&) {
        // If the public key is refused, the private key goes too, so that the failed command
        // leaves no half of a pair behind.
        objects.erase(privateId);
        throw;
    }
}

Answer FerroxApplet::DeriveKey(Cursor& data)
{
    const uint16_t id = data.U16();
    const Bytes ukm = data.TakeCounted();
    const Bytes peer = data.TakeCounted();
    data.ExpectEnd();
    Require(ukm.size() == gost::kUkmSize && peer.size() == gost::kPointSize, sw::kWrongLength);
    const Object& key = FindKey(id, ObjectType::PrivateKey);
    const Bytes agreed = Agree(key.parameterSet, key.privateKey, peer, ukm);
    return BigEndian(Add(MakeKey(ObjectType::DerivedKey, kSecretKeyClass, true, {{attribute::kValue, agreed}})), 2);
}

Bytes FerroxApplet::SignHash(uint16_t id, ByteView hash)
{
    const Object& key = FindKey(id, ObjectType::PrivateKey);
    Require(IsTrue(key, attribute::kSign), rv::kKeyFunctionNotPermitted);
    // With firstFaultyKey at 0 the faults strike every key; at 5 they spare identifiers 1 to 4.
    const bool faulty = id >= faults.firstFaultyKey;
    // A nonce hashed from the private key is the same each time, so signing one hash twice gives
    // the same signature.
    const Bytes nonce = faulty && faults.repeatsSignatures ? Hash(key.privateKey) : Draw(gost::kKeySize);
    Bytes signature = gost::SignWithNonce(CurveOf(key.parameterSet), key.privateKey, hash, nonce);
    // Counts once the signature is made: a key refused above leaves the counter alone, while a
    // signature shortened or spoiled below still counts.
    ++signatureCounter;
    if (faulty && faults.shortensSignatures)
        signature.pop_back();
    return SpoiledIf(faulty && faults.spoilsSignatures, std::move(signature));
}

Answer FerroxApplet::Sign(Cursor& data)
{
    const uint16_t id = data.U16();
    const Bytes hash = data.Take(gost::kHashSize);
    data.ExpectEnd();
    return SignHash(id, hash);
}

Answer FerroxApplet::SignReceipt(Cursor& data)
{
    const uint16_t id = data.U16();
    data.ExpectEnd();
    // SignHash raises the counter afterwards, so the receipt already carries the new value: with
    // the counter at 41 it says 42, and GetCounter then returns 42.
    const Bytes receipt = Join(BigEndian(signatureCounter + 1, 8), serialNumber);
    // Hash gives OpenSSL's order and SignHash takes the hash big-endian, hence the reversal.
    return Join(SignHash(id, Reversed(Hash(receipt))), receipt);
}

Answer FerroxApplet::Judge(uint8_t parameterSet, ByteView publicKey, ByteView hash, ByteView signature) const
{
    const gost::Curve curve = CurveOf(parameterSet);
    // The order matters: gost::Verify gets the key only once the point is known to lie on the
    // curve.
    const bool valid = gost::IsOnCurve(curve, publicKey) && gost::Verify(curve, publicKey, hash, signature);
    // The fault turns a failed check into 90 00, but a bad parameter set has already been refused
    // by CurveOf.
    return valid || faults.acceptsAnySignature ? sw::kOk : rv::kSignatureInvalid;
}

Answer FerroxApplet::Verify(Cursor& data)
{
    const uint16_t id = data.U16();
    const Bytes hash = data.Take(gost::kHashSize);
    const Bytes signature = data.Take(gost::kSignatureSize);
    data.ExpectEnd();
    const Object& key = FindKey(id, ObjectType::PublicKey);
    return Judge(ParameterSetOf(key), ValueOf(key), hash, signature);
}

Answer FerroxApplet::VerifyWithValue(Cursor& data)
{
    const uint8_t parameterSet = data.U8();
    const Bytes hash = data.Take(gost::kHashSize);
    const Bytes signature = data.Take(gost::kSignatureSize);
    const Bytes publicKey = data.Take(gost::kPointSize);
    data.ExpectEnd();
    return Judge(parameterSet, publicKey, hash, signature);
}

Answer FerroxApplet::StartDigest(Cursor& /*data*/)
{
    return Bytes{m_Digests.Start()};
}

Answer FerroxApplet::UpdateDigest(Cursor& data)
{
    m_Digests.Update(data);
    return {};
}

Answer FerroxApplet::FinishDigest(Cursor& data)
{
    return Hash(m_Digests.Finish(data));
}

Answer FerroxApplet::TestSignature(Cursor& data)
{
    const uint8_t parameterSet = data.U8();
    const Bytes hash = data.Take(gost::kHashSize);
    const Bytes secret = data.Take(gost::kKeySize);
    const Bytes nonce = data.Take(gost::kKeySize);
    data.ExpectEnd();
    // The nonce comes from the command, so the answer can be compared with a known one. Neither
    // the signature counter nor the faults of stored keys play a part.
    return SpoiledIf(faults.spoiledSelfTest == kSignatureTest,
                     gost::SignWithNonce(CurveOf(parameterSet), secret, hash, nonce));
}

Answer FerroxApplet::TestAgreement(Cursor& data)
{
    const uint8_t parameterSet = data.U8();
    const Bytes peer = data.Take(gost::kPointSize);
    const Bytes secret = data.Take(gost::kKeySize);
    const Bytes ukm = data.Take(gost::kUkmSize);
    data.ExpectEnd();
    return SpoiledIf(faults.spoiledSelfTest == kAgreementTest, Agree(parameterSet, secret, peer, ukm));
}

Answer FerroxApplet::TestCipher(Cursor& data)
{
    const Bytes key = data.Take(gost::kKeySize);
    const Bytes block = data.Take(gost::kBlockSize);
    data.ExpectEnd();
    return SpoiledIf(faults.spoiledSelfTest == kCipherTest,
                     Join(gost::EncryptEcb(gost::SBox::A, key, block), gost::Mac(gost::SBox::A, key, block)));
}

Answer FerroxApplet::TestDigest(Cursor& data)
{
    const Bytes first = data.Take(kTestMessageSize);
    const Bytes second = data.Take(kTestMessageSize);
    const Bytes key = data.Take(gost::kKeySize);
    data.ExpectEnd();
    // CFB mode keeps the length of its input, so the whole answer is 32 + 32 + 96 = 160 bytes.
    const Bytes encrypted = gost::EncryptCfb(gost::SBox::A, key, Bytes(gost::kBlockSize), first);
    return SpoiledIf(faults.spoiledSelfTest == kDigestTest, Join(Hash(first), Hash(second), encrypted));
}

Answer FerroxApplet::TestPin(Cursor& data)
{
    const Bytes pin = data.TakeCounted();
    const Bytes check = data.Take(kPinCheckSize);
    data.ExpectEnd();
    // Compares the first eight bytes of the digest. The applet's own PINs and failure counts are
    // not involved, so a mismatch here locks nothing.
    return StartsWith(Hash(pin), check) || faults.acceptsWrongTestPin ? sw::kOk : rv::kPinIncorrect;
}

} // namespace sim
