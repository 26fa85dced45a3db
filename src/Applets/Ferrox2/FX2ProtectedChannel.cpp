/*
 * Sets up a session key with the card and then wraps the traffic under it. Both ways of opening
 * end in ConfirmChannelKey, which derives the MAC key and the starting m_A, has both sides prove
 * the key, and only then sets m_Active. From there Transmit sends commands through WrapCommand and
 * answers through UnwrapResponse, both stepping the counter in m_A, so host and card must count
 * the same messages in the same order. Set-up commands go straight to RawTransmit and stay outside
 * the channel. The channel ends through CloseChannel, or through Abandon, which reports the loss.
 */
#include "Applets/Ferrox2/FX2ProtectedChannel.h"

#include "Applets/Ferrox2/FX2KeyAgreement.h"
#include "Applets/Ferrox2/FX2Object.h"
#include "Software/Gost28147.h"
#include "Software/SWDigestFactory.h"
#include "Tools/ByteReader.h"
#include "Tools/Functions.h"

#include <utility>

namespace vk::FX2 {
namespace {

// Each up to the bytes that vary.
constexpr ByteView kInitAsSo = "80 4E 10 01 42 01 01"_hex;
constexpr ByteView kInitAsUser = "80 4E 10 02 42 01 01"_hex;
constexpr ByteView kInitWithCardKey = "80 4E 10 03 03 01"_hex;
constexpr ByteView kConfirmKey = "80 4E 20 00 10"_hex;
constexpr ByteView kSetMode = "80 4E 30 00 01"_hex;
constexpr ByteView kReadCardPublicKey = "80 1C 70 00 02 03 00 00"_hex;

constexpr size_t kHeaderSize = 4;
constexpr size_t kDataOffset = 5;
constexpr size_t kStatusSize = 2;
// A five-byte header, at most 255 body bytes and the closing 00 make 261. A body of 256 bytes
// would turn the one-byte length into 0, but its total of 262 is over this limit, so Transmit
// refuses it before sending.
constexpr size_t kMaxWrappedSize = 261;
constexpr size_t kChallengeSize = 8;
constexpr size_t kCounterOffset = 6;

constexpr StatusMapping kSetUpStatusWords[] = {
    {0x6701, CKR_PIN_EXPIRED},
    {0x6703, CKR_PIN_LOCKED},
    {0x6704, CKR_PIN_INCORRECT},
};

// Only the status words in the table keep their meaning: 0x6704 becomes CKR_PIN_INCORRECT, while
// one that is not listed becomes CKR_GENERAL_ERROR.
void CheckChannelStatusWord(StatusWord status)
{
    if (status != kSwSuccess)
        Raise(MapStatusWord(kSetUpStatusWords, status).value_or(CKR_GENERAL_ERROR));
}

Bytes Hash(ByteView data)
{
    return SWDigestFactory::Digest({CKM_GOSTR3411, nullptr, 0}, data);
}

Bytes HashTwice(ByteView data)
{
    return Hash(Hash(data));
}

Bytes ChannelCipher(ByteView key, Gost28147Mode mode, bool encrypt, ByteView data, ByteView iv)
{
    Bytes result(data.size());
    Gost28147Cipher(kGost28147ParamSetZ, key, mode, false, encrypt, iv).Process(data, result);
    return result;
}

Bytes Encrypt(ByteView key, ByteView data, ByteView iv = {})
{
    return ChannelCipher(key, Gost28147Mode::CFB, true, data, iv);
}

Bytes Decrypt(ByteView key, ByteView data, ByteView iv = {})
{
    return ChannelCipher(key, Gost28147Mode::CFB, false, data, iv);
}

Bytes Mac(ByteView key, ByteView data, ByteView iv = {})
{
    Gost28147Mac mac(kGost28147ParamSetZ, key, iv);
    mac.Update(data);
    return ToBytes(mac.GetValue());
}

// RFC 4357, section 6.2.
Bytes UnwrapSessionKey(ByteView ukm, ByteView wrapped, ByteView mac, ByteView kek)
{
    Bytes key = ChannelCipher(kek, Gost28147Mode::ECB, false, wrapped, {});
    // The MAC covers the unwrapped key and starts from the UKM, so a wrong key-encryption key or a
    // damaged wrapping is noticed here, before the key is used.
    Require(EqualInConstantTime(Mac(kek, key, ukm), mac), CKR_GENERAL_ERROR);
    return key;
}

// For answers fetched raw, which still end in the two status bytes. One of exactly two bytes gives
// an empty result.
Bytes WithoutStatusWord(Bytes response)
{
    Require(response.size() >= kStatusSize, CKR_GENERAL_ERROR);
    response.resize(response.size() - kStatusSize);
    return response;
}

} // namespace

// While the channel is inactive the command passes through untouched, so ReadCardPublicKey and
// SetChannelMode can call this in either state. While it is active, the caller gets back a plain
// answer that still ends in its status word.
StatusWord ProtectedChannel::Transmit(ByteView command, Bytes& response, bool raw)
{
    if (!m_Active)
        return RawTransmit(command, response, raw);

    // WrapCommand reads the four header bytes by index, so a shorter command has to stop here.
    if (command.size() < kHeaderSize) {
        Log("%s: Incorrect CAPDU size: %d\n", command.size());
        Raise(CKR_GENERAL_ERROR);
    }
    const Bytes wrapped = WrapCommand(command);
    if (wrapped.size() > kMaxWrappedSize) {
        Log("%s: CAPDU size too long: %d\n", wrapped.size());
        Raise(CKR_GENERAL_ERROR);
    }

    const StatusWord status = RawTransmit(wrapped, response, raw);
    if (status == kSwBadCommand) {
        Log("%s: Incorrect encrypted command!!!\n");
        // The card has given up its side, so there is no protected answer to unwrap and no counter
        // left to keep in step.
        Abandon();
    } else if (response.size() <= kStatusSize) {
        // The card gives a bare status word no MAC.
        StepCounter();
    } else {
        response = UnwrapResponse(response);
    }
    return status;
}

// Adds one to the big-endian number in bytes 6 and 7 of m_A and leaves the first six alone. An
// exchange takes two steps: from 00 07, the command travels under 00 08 and its answer under 00
// 09. A missed step would make every later MAC fail.
void ProtectedChannel::StepCounter()
{
    const MutableByteView counter = MutableByteView(m_A).subspan(kCounterOffset);
    CopyTo(counter, BigEndian16(ByteReader(counter, CKR_GENERAL_ERROR).ReadBigEndian16() + size_t{1}));
    LogHexDump("m_A increased", m_A);
}

// Putting m_A in front of the data ties the MAC to the message's place in the sequence, so a
// repeated message does not match.
Bytes ProtectedChannel::MakeChannelMac(ByteView data) const
{
    return Mac(m_MacKey, Concat({m_A, data}));
}

// Builds header, MAC, encrypted part and a closing 00. For 80 1C 70 00 02 03 00 00 the covered
// part is the first seven bytes, without the last 00. The MAC is taken over these in plain form,
// with P1 still 70, then 02 03 00 is encrypted, and the header goes out with P1 71.
Bytes ProtectedChannel::WrapCommand(ByteView command)
{
    LogHexDump("Plain C-APDU", command);
    StepCounter();

    // An Le behind data is neither sent nor covered by the MAC.
    const bool hasData = command.size() > kDataOffset;
    const ByteView covered =
        hasData ? ByteReader(command, CKR_GENERAL_ERROR).Read(kDataOffset + command[kHeaderSize]) : command;
    Bytes body = MakeChannelMac(covered);
    if (hasData)
        Append(body, Encrypt(m_Key, covered.subspan(kHeaderSize), m_A));

    // An odd P1 marks a protected command.
    const Bytes header = AppletApdu::MakeApduWithP3(command[0], command[1], static_cast<uint8_t>(command[2] + 1),
                                                    command[3], static_cast<uint8_t>(body.size()));
    return Concat({header, body, "00"_hex});
}

// The answer holds the encrypted data, the MAC and the status word in clear. With a four-byte MAC,
// 16 bytes carry 10 bytes of data.
Bytes ProtectedChannel::UnwrapResponse(ByteView response)
{
    constexpr size_t kTrailerSize = GOST_MAC_SIGNATURE_SIZE + kStatusSize;
    if (response.size() < kTrailerSize) {
        Log("%s: Incorrect answer size: %d\n", response.size());
        RaiseChannelError(CKR_DEVICE_ERROR);
    }
    // Has to come before decryption, since the card has used the stepped m_A both as IV and in the
    // MAC.
    StepCounter();

    ByteReader reader(response, CKR_DEVICE_ERROR);
    Bytes plain = Decrypt(m_Key, reader.Read(response.size() - kTrailerSize), m_A);
    const ByteView received = reader.Read(GOST_MAC_SIGNATURE_SIZE);
    // The status word joins the plain data before the MAC is calculated, so a changed status is
    // detected as well.
    Append(plain, reader.ReadRest());

    const Bytes calculated = MakeChannelMac(plain);
    Log("%s: Calculated MAC: %s\n", calculated);
    Log("%s: RAPDU MAC: %s\n", received);
    if (!EqualInConstantTime(calculated, received)) {
        Log("%s: Error in compare calculated and received mac\n");
        RaiseChannelError(CKR_GENERAL_ERROR);
    }
    LogHexDump("Plain C-APDU", plain);
    return plain;
}

void ProtectedChannel::OpenForLogin(CK_USER_TYPE userType, ByteView pin)
{
    if (m_RequiredAtLogin && (userType == CKU_SO || userType == CKU_USER))
        OpenChannelOnLogin(pin, userType == CKU_SO, m_ConfirmationMode);
}

// The PIN, hashed twice, goes into the key agreement as its multiplier, so host and card reach the
// same key only if they hold the same PIN. The answer is an 8-byte challenge followed by the
// card's public key.
void ProtectedChannel::OpenChannelOnLogin(ByteView pin, bool securityOfficer, bool confirmationMode)
{
    CloseIfActive();
    const HostKey hostKey;
    const Bytes answer = InitChannelHostKey(hostKey.EcPublicKeyToBytes(), securityOfficer);

    ByteReader reader(answer, CKR_GENERAL_ERROR);
    const ByteView challenge = reader.Read(kChallengeSize);
    m_Key = Hash(hostKey.ComputeVkoPoint(reader.ReadRest(), BigNumber(HashTwice(pin))));
    ConfirmChannelKey(challenge, confirmationMode);
}

void ProtectedChannel::OpenChannel(const ObjectPtr& publicKey, ByteView hostPrivateKey, bool confirmationMode)
{
    CloseIfActive();
    Require(publicKey->HasAttributeLong(CKA_CLASS, CKO_PUBLIC_KEY), CKR_KEY_HANDLE_INVALID);
    Require(publicKey->HasAttributeLong(CKA_KEY_TYPE, CKK_GOSTR3410), CKR_KEY_TYPE_INCONSISTENT);
    // AsTokenKey raises CKR_KEY_TYPE_INCONSISTENT for a key that has no place on the card, before
    // any set-up command is sent.
    const Bytes answer = InitChannelCardKey(AsTokenKey(publicKey).GetKey().number);

    ByteReader reader(answer, CKR_GENERAL_ERROR);
    const ByteView challenge = reader.Read(kChallengeSize);
    const ByteView ukm = reader.Read(GOST_UKM_SIZE);
    const ByteView wrapped = reader.Read(GOST_SECRET_KEY_SIZE);

    // VKO GOST R 34.10-2001 (RFC 4357, section 5.2), whose UKM is little-endian.
    const Bytes cardKey = ReadCardPublicKey();
    const Bytes kek = Hash(HostKey(hostPrivateKey).ComputeVkoPoint(cardKey, BigNumber(ukm, true)));
    m_Key = UnwrapSessionKey(ukm, wrapped, reader.ReadRest(), kek);
    ConfirmChannelKey(challenge, confirmationMode);
}

// The closing command must go out while m_Active is still set, because the card expects it
// protected. If sending throws, the rollback abandons the channel, so the owner hears of the loss;
// after Commit it hears nothing.
void ProtectedChannel::CloseChannel()
{
    Rollback lost([&] { Abandon(); });
    SetChannelMode(Mode::Closed);
    m_Active = false;
    lost.Commit();
}

void ProtectedChannel::Abandon()
{
    // The flag is cleared before the callback runs, so a second call, even from inside the
    // callback, does not report the same loss again.
    if (std::exchange(m_Active, false))
        m_OnLost();
}

// A new agreement replaces m_Key and m_A, which the old channel still needs for its closing
// command, so that one is closed first.
void ProtectedChannel::CloseIfActive()
{
    if (m_Active) {
        Log("%s: Secure channel already established!!!\n");
        CloseChannel();
    }
}

// Goes around Transmit, since no agreed key exists yet. The status is checked before the answer is
// trimmed, so callers only see the data of a successful command.
Bytes ProtectedChannel::SendSetUp(ByteView command, LogFormat report)
{
    Bytes response;
    const StatusWord status = RawTransmit(command, response, true);
    Log(report, status);
    CheckChannelStatusWord(status);
    return WithoutStatusWord(std::move(response));
}

Bytes ProtectedChannel::InitChannelHostKey(ByteView keyData, bool securityOfficer)
{
    Log("%s: keyData.size() = %d\n", keyData.size());
    // The length byte 42 in the command prefix is 66: two fixed bytes and the 64 of the key.
    // Another key size would contradict it.
    Assert(keyData.size() == GOST_PUBLIC_KEY_SIZE, "keyData.size() == 64");
    Bytes answer = SendSetUp(Concat({securityOfficer ? kInitAsSo : kInitAsUser, keyData, "00"_hex}),
                             "%s: Init #1 secure channel error: 0x%X\n");
    Require(answer.size() == kChallengeSize + GOST_PUBLIC_KEY_SIZE, CKR_GENERAL_ERROR);
    return answer;
}

Bytes ProtectedChannel::InitChannelCardKey(uint8_t keyNumber)
{
    Bytes answer = SendSetUp(Concat({kInitWithCardKey, std::array{keyNumber}, "01 00"_hex}),
                             "%s: Init #1 secure channel error: 0x%X\n");
    Require(answer.size() == kChallengeSize + kWrappedKeySize, CKR_GENERAL_ERROR);
    return answer;
}

Bytes ProtectedChannel::ReadCardPublicKey()
{
    Bytes response;
    if (const StatusWord status = Transmit(kReadCardPublicKey, response, true); status != kSwSuccess) {
        Log("%s: Cannot read Velkor public key result: 0x%X\n", status);
        Raise(CKR_GENERAL_ERROR);
    }
    return WithoutStatusWord(std::move(response));
}

Bytes ProtectedChannel::SendKeyConfirmation(ByteView ab)
{
    Bytes answer = SendSetUp(Concat({kConfirmKey, ab, "08"_hex}), "%s: Init #2 secure channel error: 0x%X\n");
    Require(answer.size() == kChallengeSize, CKR_GENERAL_ERROR);
    return answer;
}

// Each side proves that it has the key by returning the other's challenge.
void ProtectedChannel::ConfirmChannelKey(ByteView challenge, bool confirmationMode)
{
    m_MacKey = Hash(m_Key);
    // The decrypted challenge serves twice, as the card's half of the proof below and as the
    // starting value of m_A.
    m_A = Decrypt(m_Key, challenge);
    LogHexDump("m_A initial", m_A);

    const Bytes random = MakePseudoRandomBytes(kChallengeSize);
    const ByteView a = m_A;
    const ByteView b = random;
    constexpr size_t kHalf = kChallengeSize / 2;
    // The two values are interleaved by halves: a0-a3, b0-b3, a4-a7, b4-b7. These 16 bytes match
    // the length 10 in kConfirmKey.
    const Bytes ab = Concat({a.first(kHalf), b.first(kHalf), a.last(kHalf), b.last(kHalf)});
    Require(EqualInConstantTime(Decrypt(m_Key, SendKeyConfirmation(Encrypt(m_Key, ab))), b), CKR_GENERAL_ERROR);

    // Set only after the card has returned b, and before the mode command, which thereby already
    // travels protected.
    m_Active = true;
    if (confirmationMode)
        Require(SetChannelMode(Mode::Confirmation), CKR_GENERAL_ERROR);
}

bool ProtectedChannel::SetChannelMode(Mode mode)
{
    Bytes response;
    const StatusWord status = Transmit(Concat({kSetMode, std::array{static_cast<uint8_t>(mode)}}), response, true);
    if (status != kSwSuccess)
        Log("%s: Secure channel disable cmd result: 0x%X\n", status);
    return status == kSwSuccess;
}

// Opening closes a channel that was active before, and that one is not reopened when this object
// ends.
ScopedChannel::ScopedChannel(ProtectedChannel& channel, ByteView pin, bool securityOfficer, bool confirmationMode)
    : m_Channel(channel)
{
    m_Channel.OpenChannelOnLogin(pin, securityOfficer, confirmationMode);
}

ScopedChannel::~ScopedChannel()
{
    // CloseChannel may throw, which a destructor must not pass on, so the call runs inside
    // InDestructor.
    InDestructor([&] { m_Channel.CloseChannel(); });
}

} // namespace vk::FX2
