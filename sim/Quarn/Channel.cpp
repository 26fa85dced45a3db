#include "sim/Quarn/Channel.h"

#include "sim/Crypto.h"
#include "sim/Quarn/Keys.h"
#include "sim/Quarn/Objects.h"

#include <algorithm>

namespace sim::quarn {
namespace {

constexpr uint16_t kWrongProtection = 0x6988;
constexpr uint8_t kProtectedClass = 0x0C;
constexpr uint8_t kCryptogram = 0x87;
constexpr uint8_t kExpectedLength = 0x97;
constexpr uint8_t kStatus = 0x99;
constexpr uint8_t kMac = 0x8E;
constexpr uint8_t kPaddingIndicator = 0x01;

constexpr size_t kBlock = 8;
constexpr size_t kKeySize = 16;
constexpr size_t kLongestPiece = 231; // the most that fits 256 bytes once protected
constexpr size_t kGroupSize = 128;
constexpr size_t kExponentSize = 20;
constexpr uint8_t kGenerator = 2;

Bytes Padded(ByteView data)
{
    return Join(data, Bytes{0x80}, Bytes(kBlock - 1 - data.size() % kBlock));
}

Bytes Unpadded(Bytes data)
{
    const size_t size = data.size();
    while (!data.empty() && data.back() == 0)
        data.pop_back();
    Require(!data.empty() && data.back() == 0x80 && size - data.size() < kBlock, kWrongProtection);
    data.pop_back();
    return data;
}

BigNum GroupPrime()
{
    return BigNum(Check(BN_get_rfc2409_prime_1024(nullptr)));
}

Bytes GroupPower(ByteView base, ByteView exponent)
{
    const BigNum number = ToBigNum(base);
    const BigNum highest = GroupPrime();
    Check(BN_sub_word(highest.get(), 2));
    Require(BN_num_bits(number.get()) > 1 && BN_cmp(number.get(), highest.get()) <= 0, sw::kWrongData);
    const BigNumContext context(Check(BN_CTX_new()));
    const BigNum result(Check(BN_new()));
    Check(BN_mod_exp(result.get(), number.get(), ToBigNum(exponent).get(), GroupPrime().get(), context.get()));
    return FromBigNum(result.get(), kGroupSize);
}

Bytes SessionKey(ByteView secret, ByteView random)
{
    Bytes key(kKeySize);
    std::ranges::transform(secret.first(kKeySize), random, key.begin(), std::bit_xor<uint8_t>());
    return key;
}

// The data objects of an answer, up to its MAC.
Bytes AnswerObjects(ByteView cipherKey, ByteView data, uint16_t status)
{
    Bytes objects;
    if (!data.empty())
        objects = EncodeTlv(kCryptogram, Join(Bytes{kPaddingIndicator}, DesEncrypt(cipherKey, Padded(data))));
    return Join(objects, EncodeTlv(kStatus, BigEndian(status, 2)));
}

ByteView FirstPiece(ByteView data)
{
    return data.first(std::min(data.size(), kLongestPiece));
}

} // namespace

Bytes RetailMac(ByteView key, ByteView message)
{
    const Bytes padded = Padded(message);
    const ByteView blocks(padded);
    const Bytes chain = Join(Bytes(kBlock), DesEncrypt(key.first(kBlock), blocks.first(blocks.size() - kBlock)));
    return DesEncrypt(key, blocks.last(kBlock), ByteView(chain).last(kBlock));
}

bool Channel::HasKeyPair(Agreement agreement) const
{
    return agreement == Agreement::EllipticCurve ? !m_EcKey.empty() : !m_Exponent.empty();
}

void Channel::GenerateKeyPair(Agreement agreement, const KeyParts& curve)
{
    if (agreement == Agreement::EllipticCurve)
        m_EcKey = ec::Generate(curve);
    else
        m_Exponent = Random(kExponentSize);
}

void Channel::EraseKeyPairs()
{
    m_Exponent.clear();
    m_EcKey.clear();
}

Bytes Channel::PublicKey(Agreement agreement) const
{
    Require(HasKeyPair(agreement), sw::kDataNotFound);
    if (agreement == Agreement::EllipticCurve)
        return ec::Point(m_EcKey);
    const Bytes generator{kGenerator};
    return Join(EncodeTlv(0x80, generator), EncodeTlv(0x81, FromBigNum(GroupPrime().get())),
                EncodeTlv(0x82, GroupPower(generator, m_Exponent)));
}

Bytes Channel::Start(Agreement agreement, ByteView hostKey)
{
    Stop();
    Require(HasKeyPair(agreement), sw::kDataNotFound);
    const bool elliptic = agreement == Agreement::EllipticCurve;
    const Bytes secret = elliptic ? ec::Agree(m_EcKey, hostKey) : GroupPower(hostKey, m_Exponent);
    Bytes random = Random(2 * kKeySize);
    Session session;
    session.agreement = agreement;
    session.secret = secret;
    session.cipherKey = SessionKey(secret, ByteView(random).first(kKeySize));
    session.macKey = SessionKey(ByteView(secret).subspan(elliptic ? 16 : 24), ByteView(random).last(kKeySize));
    m_Session = std::move(session);
    return random;
}

std::vector<Bytes> Channel::SessionSecrets() const
{
    if (!m_Session)
        return {};
    return {m_Session->secret, m_Session->cipherKey, m_Session->macKey};
}

Command Channel::Open(const Command& command)
{
    try {
        return Unprotect(command);
    } catch (const Refusal&) {
        Stop();
        Refuse(kWrongProtection);
    }
}

Command Channel::Unprotect(const Command& command)
{
    constexpr size_t kMacObjectSize = 2 + kBlock;
    Require(m_Session && command.data.size() >= kMacObjectSize, kWrongProtection);
    m_Session->rest.reset();
    const ByteView objects = ByteView(command.data).first(command.data.size() - kMacObjectSize);
    Bytes plain{command.cla, command.ins, command.p1, command.p2};
    const Bytes mac = NextMac(objects.empty() ? plain : Join(Padded(plain), objects));
    Require(Equal(ByteView(command.data).last(kMacObjectSize), mac), kWrongProtection);

    plain.front() ^= kProtectedClass;
    const std::vector<Tlv> list = ParseTlvs(objects);
    auto object = list.begin();
    if (object != list.end() && object->tag == kCryptogram) {
        Cursor value((object++)->value);
        Require(value.U8() == kPaddingIndicator, kWrongProtection);
        const Bytes data = Unpadded(DesDecrypt(m_Session->cipherKey, value.TakeRest()));
        Require(!data.empty() && data.size() <= 0xFF, kWrongProtection);
        Append(plain, Join(BigEndian(data.size(), 1), data));
    }
    if (object != list.end() && object->tag == kExpectedLength && object->value.size() == 1)
        Append(plain, (object++)->value);
    Require(object == list.end(), kWrongProtection);

    Command opened = Command::Parse(plain);
    opened.protocol = command.protocol;
    opened.origin = command.origin;
    return opened;
}

Answer Channel::Protect(Answer answer)
{
    // The command may have been the one that ended the session.
    Require(m_Session.has_value(), kWrongProtection);
    const ByteView piece = FirstPiece(answer.data);
    const ByteView rest = ByteView(answer.data).subspan(piece.size());
    const Bytes objects = AnswerObjects(m_Session->cipherKey, piece, rest.empty() ? answer.status : sw::kOk);
    Answer sealed(Join(objects, NextMac(objects)));
    m_Session->rest.reset();
    if (!rest.empty()) {
        const size_t next = AnswerObjects(m_Session->cipherKey, FirstPiece(rest), sw::kOk).size() + 2 + kBlock;
        sealed.status = static_cast<uint16_t>(sw::kMoreData + next);
        m_Session->rest = Answer(Copy(rest), answer.status);
    }
    return sealed;
}

Answer Channel::NextPiece()
{
    Require(HasNextPiece(), sw::kConditionsNotSatisfied);
    return Protect(*m_Session->rest);
}

Bytes Channel::NextMac(ByteView message)
{
    return EncodeTlv(kMac, RetailMac(m_Session->macKey, Join(BigEndian(++m_Session->counter, kBlock), message)));
}

} // namespace sim::quarn
