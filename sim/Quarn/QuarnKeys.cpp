/*
 * Carries out the key commands by handing the selected object's key to the rsa and ec functions.
 * Current checks file type and access right, then the object's kind decides which algorithm may
 * use it. Newly generated object keys go back through Store, whereas the key pairs for the channel
 * are kept in m_Channel, apart from the files.
 */
#include "sim/Quarn/Keys.h"
#include "sim/Quarn/QuarnApplet.h"

namespace sim {

using namespace quarn;

namespace {

constexpr uint16_t kKeyPairKept = 0x6283;
constexpr uint16_t kWrongSignature = 0x6300;

// Algorithms of GENERATE KEY PAIR.
constexpr uint8_t kRsa1024 = 0x06;
constexpr uint8_t kRsa2048 = 0x07;
constexpr uint8_t kEcOlder = 0x0E;
constexpr uint8_t kEc = 0x11;

// P1 P2 of PERFORM SECURITY OPERATION.
constexpr uint16_t kSignRsa = 0x9E8A;
constexpr uint16_t kSignEc = 0x9E91;
constexpr uint16_t kVerifyEc = 0x0091;
constexpr uint16_t kDecipherPkcs1 = 0x800A;
// Shares its low byte with kEncipherRaw; PerformSecurityOperation picks the padding by that byte
// alone.
constexpr uint16_t kDecipherRaw = 0x800C;
constexpr uint16_t kEncipherPkcs1 = 0x820A;
constexpr uint16_t kEncipherRaw = 0x820C;

constexpr uint8_t kPlainValue = 0x80;
constexpr uint8_t kCryptogram = 0x82;
constexpr uint8_t kSignature = 0x9E;

// The reference points into the file passed in, which must outlive it.
const KeyParts& KeyOf(const File& file, ObjectKind kind)
{
    Require(file.Kind() == kind, sw::kConditionsNotSatisfied);
    return file.key;
}

// Index 0 asks for the list of enrolled indexes, another index for that finger's data. With
// fingers 2 and 7 enrolled, the list is EA 02 and the two indexes.
Bytes FingerData(const File& object, uint8_t index)
{
    if (index != 0) {
        Require(object.fingers.contains(index), sw::kDataNotFound);
        return EncodeTlv(0x81, object.fingers.at(index).publicData);
    }
    Bytes indexes;
    for (const auto& [enrolled, finger] : object.fingers)
        indexes.push_back(enrolled);
    return EncodeTlv(0xEA, indexes);
}

} // namespace

Answer QuarnApplet::GenerateKeyPair(const Command& command)
{
    // Works on a copy, so the old key survives if generation or Store fails.
    File file = Current(FileType::Object, Right::Generate);
    const Bytes parameters = RequireTlv(command.data, 0xAC);
    const uint8_t algorithm = Cursor(RequireTlv(parameters, 0x80)).U8();
    Bytes publicKey;
    if (algorithm == kRsa1024 || algorithm == kRsa2048) {
        const size_t size = algorithm == kRsa1024 ? 128 : 256;
        // Sizes are in bytes and fixed by the object: algorithm 0x06 needs an object of size 128.
        Require(file.Kind() == ObjectKind::RsaKey && file.size == size, sw::kConditionsNotSatisfied);
        // The default exponent 01 00 01 is 65537.
        file.key = rsa::Generate(size, FindTlv(parameters, 0x81).value_or(Bytes{0x01, 0x00, 0x01}));
        publicKey = rsa::PublicKey(file.key);
    } else {
        Require(algorithm == kEcOlder || algorithm == kEc, sw::kWrongData);
        // The parts already in the object are the input here, so it must be an EC key object
        // beforehand.
        file.key = ec::Generate(KeyOf(file, ObjectKind::EcKey));
        publicKey = ec::PublicKey(file.key);
    }
    Store(m_Current, std::move(file));
    return publicKey;
}

Answer QuarnApplet::GenerateChannelKeyPair(const Command& command)
{
    Require(command.P1P2() <= 1, sw::kWrongParameters);
    Require(Satisfied(id::kBuiltinPin), sw::kSecurityNotSatisfied);
    const bool elliptic = command.p2 == 1;
    const Agreement agreement = elliptic ? Agreement::EllipticCurve : Agreement::DiffieHellman;
    Require(elliptic || command.HasNoData(), sw::kWrongLength);
    const KeyParts curve = elliptic ? ec::Import(command.data) : KeyParts();
    Require(!elliptic || ec::FieldSize(curve) == 32, sw::kWrongData);
    // A pair is kept per kind of agreement and not replaced here; deleting the master directory's
    // content clears them.
    Require(!m_Channel.HasKeyPair(agreement), kKeyPairKept);
    m_Channel.GenerateKeyPair(agreement, curve);
    return sw::kOk;
}

Answer QuarnApplet::ReadPublicData(const Command& command)
{
    const File& object = Current(FileType::Object, Right::Read);
    Require(command.p2 == 0, sw::kWrongParameters);
    if (object.Kind() == ObjectKind::Biometric)
        return FingerData(object, command.p1);
    // P1 has a meaning for biometric objects alone, so it is checked once those are dealt with.
    Require(command.p1 == 0, sw::kWrongParameters);
    if (object.Kind() == ObjectKind::RsaKey)
        return rsa::PublicKey(object.key);
    return ec::PublicKey(KeyOf(object, ObjectKind::EcKey));
}

// The right to use the object is demanded before P1 P2 is looked at, for public operations too.
Answer QuarnApplet::PerformSecurityOperation(const Command& command)
{
    const File& file = Current(FileType::Object, Right::Use);
    const auto input = [&](uint8_t tag) { return RequireTlv(command.data, tag); };
    // Matters to the decipher and encipher cases; signing and verifying ignore it.
    const auto padding = command.p2 == (kDecipherRaw & 0xFF) ? rsa::Padding::None : rsa::Padding::Pkcs1;
    switch (command.P1P2()) {
    case kSignRsa:
        return rsa::Sign(KeyOf(file, ObjectKind::RsaKey), input(kPlainValue));
    case kSignEc:
        return ec::Sign(KeyOf(file, ObjectKind::EcKey), input(kPlainValue));
    case kVerifyEc: {
        // Message and signature arrive together in one 0x62 template.
        const Bytes both = input(0x62);
        const KeyParts& key = KeyOf(file, ObjectKind::EcKey);
        // A signature that does not match is an ordinary answer with its own status, not a
        // refusal.
        return ec::Verify(key, RequireTlv(both, kPlainValue), RequireTlv(both, kSignature)) ? sw::kOk : kWrongSignature;
    }
    case kDecipherPkcs1:
    case kDecipherRaw:
        return EncodeTlv(kPlainValue, rsa::Decipher(KeyOf(file, ObjectKind::RsaKey), padding, input(kCryptogram)));
    case kEncipherPkcs1:
    case kEncipherRaw:
        return EncodeTlv(kCryptogram, rsa::Encipher(KeyOf(file, ObjectKind::RsaKey), padding, input(kPlainValue)));
    default:
        return sw::kWrongParameters;
    }
}

} // namespace sim
