#include "Applets/Quarn/SecureMessaging/SMEncryptDecrypt.h"

#include "Applets/Quarn/QuarnTools.h"
#include "Tools/ByteReader.h"

#include <openssl/des.h>

#include <optional>

namespace vk {

namespace {

constexpr size_t kBlockSize = 8;
constexpr size_t kHeaderSize = 4;
constexpr uint8_t kClaProtected = 0x0C;
constexpr uint8_t kPaddingStart = 0x80;
constexpr uint8_t kPaddingIndicator = 0x01;

constexpr uint8_t kTagCryptogram = 0x87;
constexpr uint8_t kTagMac = 0x8E;
constexpr uint8_t kTagLe = 0x97;
constexpr uint8_t kTagStatus = 0x99;

// The most plain data whose protected answer fits in 256 bytes.
constexpr uint8_t kMaxProtectedLe = 231;

// Triple DES with one, two or three keys; with one it is single DES.
class Des
{
public:
    explicit Des(ByteView key)
    {
        Require(!key.empty(), CKR_FUNCTION_FAILED);
        for (size_t i = 0; i < m_Schedules.size(); ++i) {
            DES_cblock part;
            CopyTo(part, key.subspan(i * kBlockSize % key.size(), kBlockSize));
            DES_set_key_unchecked(&part, &m_Schedules[i]);
            WipeMemory(part, sizeof part);
        }
    }
    ~Des() { WipeMemory(m_Schedules.data(), sizeof m_Schedules); }
    Des(const Des&) = delete;
    Des& operator=(const Des&) = delete;

    // In place, over whole blocks. The chain moves on.
    void Cbc(MutableByteView data, DES_cblock& chain, int direction)
    {
        Require(data.size() % kBlockSize == 0, CKR_FUNCTION_FAILED);
        DES_ede3_cbc_encrypt(data.data(), data.data(), static_cast<long>(data.size()), &m_Schedules[0], &m_Schedules[1],
                             &m_Schedules[2], &chain, direction);
    }

private:
    std::array<DES_key_schedule, 3> m_Schedules;
};

Bytes Pad(ByteView data)
{
    Bytes padded = Concat({data, std::array{kPaddingStart}});
    padded.resize((padded.size() + kBlockSize - 1) / kBlockSize * kBlockSize);
    return padded;
}

Bytes Encrypt(ByteView key, ByteView plain)
{
    Bytes data = Pad(plain);
    DES_cblock chain{};
    Des(key).Cbc(data, chain, DES_ENCRYPT);
    return data;
}

Bytes Decrypt(ByteView key, ByteView cryptogram)
{
    Bytes data = ToBytes(cryptogram);
    DES_cblock chain{};
    Des(key).Cbc(data, chain, DES_DECRYPT);
    while (!data.empty() && data.back() == 0)
        data.pop_back();
    Require(!data.empty() && data.back() == kPaddingStart, CKR_FUNCTION_FAILED);
    data.pop_back();
    return data;
}

ByteView ReadDataObject(ByteReader& reader, uint8_t tag)
{
    Require(reader.ReadByte() == tag, CKR_FUNCTION_FAILED);
    size_t length = reader.ReadByte();
    if (length == 0x81)
        length = reader.ReadByte();
    else if (length == 0x82)
        length = reader.ReadBigEndian16();
    return reader.Read(length);
}

} // namespace

void SMEncryptDecrypt::SetKeys(ByteView encryptionKey, ByteView macKey)
{
    const size_t size = encryptionKey.size();
    Require(macKey.size() == size && (size == 8 || size == 16 || size == 24), CKR_FUNCTION_FAILED);
    m_EncKey = ToBytes(encryptionKey);
    m_MacKey = ToBytes(macKey);
    m_Ssc = 0;
}

SMEncryptDecrypt::ProtectedCommand SMEncryptDecrypt::Wrap(ByteView command)
{
    ByteReader reader(command, CKR_FUNCTION_FAILED);
    Bytes apdu = ToBytes(reader.Read(kHeaderSize));
    apdu.front() |= kClaProtected;

    TlvObject objects;
    if (reader.Remaining() > 1) {
        const ByteView data = reader.Read(reader.ReadByte());
        AppendTlv(objects, kTagCryptogram, Concat({std::array{kPaddingIndicator}, Encrypt(m_EncKey, data)}));
    }
    const bool hasLe = !reader.AtEnd();
    const uint8_t le = hasLe ? command.back() : 0;
    if (hasLe)
        AppendTlvByte(objects, kTagLe, le);

    // A header alone is padded once, not twice.
    const bool headerOnly = objects.content.empty();
    AppendTlv(objects, kTagMac, ComputeNextMac(headerOnly ? apdu : Concat({Pad(apdu), objects.content})));

    Require(objects.content.size() <= UINT8_MAX, CKR_FUNCTION_FAILED);
    apdu.push_back(static_cast<uint8_t>(objects.content.size()));
    Append(apdu, objects.content);
    if (hasLe || headerOnly)
        apdu.push_back(le <= kMaxProtectedLe ? 0 : le);
    return {std::move(apdu), hasLe};
}

Bytes SMEncryptDecrypt::Unwrap(ByteView answer, bool expectsData)
{
    ByteReader reader(answer, CKR_FUNCTION_FAILED);
    std::optional<ByteView> cryptogram;
    if (expectsData && reader.PeekByte() == kTagCryptogram) {
        ByteReader value(ReadDataObject(reader, kTagCryptogram), CKR_FUNCTION_FAILED);
        Require(value.ReadByte() == kPaddingIndicator, CKR_FUNCTION_FAILED);
        cryptogram = value.ReadRest();
    }
    const ByteView status = ReadDataObject(reader, kTagStatus);
    Require(status.size() == 2, CKR_FUNCTION_FAILED);

    const Bytes mac = ComputeNextMac(answer.first(answer.size() - reader.Remaining()));
    Require(EqualInConstantTime(ReadDataObject(reader, kTagMac), mac), CKR_FUNCTION_FAILED);
    return cryptogram ? Concat({Decrypt(m_EncKey, *cryptogram), status}) : ToBytes(status);
}

Bytes SMEncryptDecrypt::ComputeNextMac(ByteView message)
{
    Des whole(m_MacKey);
    Des single(ByteView(m_MacKey).first(kBlockSize));

    ++m_Ssc;
    Bytes blocks = Concat(
        {BigEndian32(static_cast<uint32_t>(m_Ssc >> 32)), BigEndian32(static_cast<uint32_t>(m_Ssc)), Pad(message)});
    const MutableByteView last = MutableByteView(blocks).last(kBlockSize);
    DES_cblock chain{};
    single.Cbc(MutableByteView(blocks).first(blocks.size() - kBlockSize), chain, DES_ENCRYPT);
    whole.Cbc(last, chain, DES_ENCRYPT);
    return ToBytes(last);
}

} // namespace vk
