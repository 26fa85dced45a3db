/*
 * Carries out signing, verifying, digests, HMAC, ciphering, MAC and random numbers. Longer
 * computations share the single m_Running: a start command sets its job, updates append chunks to
 * its input, and a finish command computes the result and empties it. Starting another job
 * therefore discards the one in progress. Sign and Verify can take their hash from a running
 * digest, which uses it up. Digest commands need no login, while the others ask for the user at
 * every step.
 */
#include "sim/Ferrox2/Fx2Applet.h"

namespace sim {

using namespace fx2;

namespace {

constexpr uint8_t kRunningHash = 0;
constexpr uint8_t kGivenHash = 1;
constexpr uint8_t kEncrypt = 1;
constexpr uint8_t kDecrypt = 2;
constexpr uint8_t kMac = 3;
constexpr uint8_t kSessionKeyNumber = 0xF1;
constexpr size_t kLargestChunk = 240;
constexpr size_t kRandomSize = 96;

// P2 counts from 1, so 2 picks the second entry, kDigest256.
const char* DigestOf(const Command& command)
{
    constexpr const char* kDigests[] = {gost::kDigest94, gost::kDigest256, gost::kDigest512};
    Require(command.p2 >= 1 && command.p2 <= std::size(kDigests), sw::kWrongParameters);
    return kDigests[command.p2 - 1];
}

const Bytes& ChunkOf(const Command& command)
{
    Require(!command.data.empty() && command.data.size() <= kLargestChunk, status::kDataLength);
    return command.data;
}

} // namespace

// The data holds the key number, a counted PIN and, if P2 says so, the hash. The PIN field must be
// there even for keys that need none, though it may be empty.
Answer Fx2Applet::Sign(const Command& command)
{
    RequireUser();
    Cursor data(command.data);
    const CardKey& key = OwnKeyPair(data.U8());
    const Bytes pin = data.TakeCounted();
    // Taking the hash before judging the PIN means that a malformed hash costs no PIN try. A
    // running digest, however, is used up even if the PIN then proves wrong.
    const Bytes hash = TakeHash(command, data);
    if (key.needsSignaturePin) {
        Require(!pin.empty(), status::kLoginNeeded);
        Judge(PinId::Signature, pin == signaturePin.value);
        // Checked after Judge, so only a host that knows the PIN learns that it must be changed.
        Require((signaturePin.policy & Pin::kMustChange) == 0, status::kPinExpired);
    }
    return gost::Sign(kCurve, key.secret, hash);
}

Answer Fx2Applet::Verify(const Command& command)
{
    RequireUser();
    Cursor data(command.data);
    const CardKey& key = TakePublicKey(data);
    Require(data.Left() >= gost::kSignatureSize, status::kDataLength);
    const Bytes signature = data.Take(gost::kSignatureSize);
    Require(gost::Verify(kCurve, key.point, TakeHash(command, data), signature), status::kBadSignature);
    return {};
}

// Either takes the rest of the data as the hash or finishes the running digest. In the second case
// nothing may follow in the data, but the digest is already used up when that is checked.
Bytes Fx2Applet::TakeHash(const Command& command, Cursor& data)
{
    Require(command.p2 == kRunningHash || command.p2 == kGivenHash, sw::kWrongParameters);
    Bytes hash = command.p2 == kGivenHash ? data.TakeRest() : TakeDigest();
    Require(hash.size() == gost::kHashSize && data.AtEnd(), status::kDataLength);
    return hash;
}

Answer Fx2Applet::StartDigest(const Command& command)
{
    Cursor(command.data).ExpectEnd();
    // DigestOf throws before the assignment, so a bad P2 leaves the job in progress untouched.
    m_Running = {.job = Job::Digest, .digest = DigestOf(command)};
    return {};
}

Answer Fx2Applet::UpdateDigest(const Command& command)
{
    Require(m_Running.job == Job::Digest, status::kWrongState);
    Append(m_Running.input, ChunkOf(command));
    return {};
}

Answer Fx2Applet::FinishDigest(const Command& command)
{
    Cursor(command.data).ExpectEnd();
    return TakeDigest();
}

// Hashes all the collected input at once and reverses the bytes of the result, the order in which
// Sign and Verify use it. The job is gone afterwards, so a second call is refused.
Bytes Fx2Applet::TakeDigest()
{
    Require(m_Running.job == Job::Digest, status::kWrongState);
    const Running done = std::exchange(m_Running, {});
    return Reversed(Digest(done.digest, done.input));
}

Answer Fx2Applet::StartHmac(const Command& command)
{
    Require(command.data.size() == 1, sw::kWrongLength);
    RequireUser();
    const uint8_t number = command.data.front();
    // The number 0xF1 means the session key; any other is looked up among the stored secret keys.
    const Bytes& key = number == kSessionKeyNumber ? LoadedKey() : KeyAt(KeyKind::Secret, number).secret;
    m_Running = {.job = Job::Hmac, .digest = DigestOf(command), .key = key};
    return {};
}

Answer Fx2Applet::UpdateHmac(const Command& command)
{
    RequireUser();
    Require(m_Running.job == Job::Hmac, status::kWrongState);
    Append(m_Running.input, ChunkOf(command));
    return {};
}

Answer Fx2Applet::FinishHmac(const Command& command)
{
    Cursor(command.data).ExpectEnd();
    RequireUser();
    Require(m_Running.job == Job::Hmac, status::kWrongState);
    const Running done = std::exchange(m_Running, {});
    return Hmac(done.digest, done.key, done.input);
}

Answer Fx2Applet::StartCipher(const Command& command)
{
    Require(command.p2 >= kEncrypt && command.p2 <= kMac, sw::kWrongParameters);
    RequireUser();
    Cursor data(command.data);
    // All three modes begin with a byte of 1. The two ciphers add a zero byte and a starting value
    // of one block, while the MAC takes nothing more.
    Require(data.U8() == 1, sw::kWrongData);
    if (command.p2 == kMac) {
        data.ExpectEnd();
        Require(!m_Channel, status::kWrongState);
        m_Running = {.job = Job::Mac, .key = LoadedKey()};
        return {};
    }
    Require(data.U8() == 0, sw::kWrongData);
    const Bytes iv = data.Take(gost::kBlockSize);
    data.ExpectEnd();
    m_Running = {.job = command.p2 == kDecrypt ? Job::Decrypt : Job::Encrypt, .key = LoadedKey(), .iv = iv};
    return {};
}

Answer Fx2Applet::UpdateCipher(const Command& command)
{
    RequireUser();
    const Job job = m_Running.job;
    Require(job == Job::Encrypt || job == Job::Decrypt || job == Job::Mac, status::kWrongState);
    Append(m_Running.input, ChunkOf(command));
    if (job == Job::Mac)
        return {};
    // Only whole blocks are processed now and the remainder waits. With blocks of 8 bytes, 13
    // waiting bytes give 8 bytes of output and leave 5 for the next call.
    return Crypt(m_Running.input.size() / gost::kBlockSize * gost::kBlockSize);
}

Answer Fx2Applet::FinishCipher(const Command& command)
{
    Cursor(command.data).ExpectEnd();
    RequireUser();
    const Job job = m_Running.job;
    Require(job == Job::Encrypt || job == Job::Decrypt || job == Job::Mac, status::kWrongState);
    // Here Crypt gets everything that is left, including a last part shorter than a block, which
    // CFB allows.
    Bytes rest = job == Job::Mac ? gost::Mac(kSBox, m_Running.key, m_Running.input) : Crypt(m_Running.input.size());
    m_Running = {};
    return rest;
}

// Takes that many bytes from the waiting input and leaves the last block of cipher text as the next starting value.
Bytes Fx2Applet::Crypt(size_t count)
{
    Cursor waiting(m_Running.input);
    const Bytes input = waiting.Take(count);
    m_Running.input = waiting.TakeRest();
    const bool encrypt = m_Running.job == Job::Encrypt;
    Bytes output = (encrypt ? gost::EncryptCfb : gost::DecryptCfb)(kSBox, m_Running.key, m_Running.iv, input);
    // CFB feeds cipher text back, which is the output when encrypting and the input when
    // decrypting. A call with less than a block, such as an update that completes none, must leave
    // the old value for the next one.
    if (count >= gost::kBlockSize)
        m_Running.iv = Copy(ByteView(encrypt ? output : input).last(gost::kBlockSize));
    return output;
}

// The session key comes from TransportKey and is cleared by EndLogin, so it must be loaded anew
// after each logout.
const Bytes& Fx2Applet::LoadedKey() const
{
    Require(!sessionKey.empty(), status::kNoSuchKey);
    return sessionKey;
}

Answer Fx2Applet::GetRandom(const Command& command)
{
    Cursor(command.data).ExpectEnd();
    RequireUser();
    Require(!m_Channel, status::kWrongState);
    return random(kRandomSize);
}

} // namespace sim
