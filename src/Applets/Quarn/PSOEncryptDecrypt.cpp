/*
 * Encrypts and decrypts with an RSA key on the card, one block for each operation. Create picks
 * the variant: for PKCS #1 the card handles the padding, and for OAEP a subclass adds or removes
 * it around the card's raw RSA. DoUpdate calls the virtual Encipher or Decipher, and both end in
 * Perform, which wraps the input in a tag and takes the result out of the answer. DoInit and
 * DoFinal have nothing to do.
 */
#include "Applets/Quarn/PSOEncryptDecrypt.h"

#include "Software/SWDigestFactory.h"
#include "Tools/Functions.h"

namespace vk {

namespace {

constexpr uint8_t kTagPlainText = 0x80;
constexpr uint8_t kTagCryptogram = 0x82;

constexpr CK_MECHANISM kSha1{CKM_SHA_1, nullptr, 0};
constexpr size_t kHashSize = 20;
// The leading zero, the seed, the label's hash and the separator.
constexpr size_t kOaepOverhead = 2 * kHashSize + 2;

// target ^= MGF1(seed)
void Mask(MutableByteView target, ByteView seed)
{
    Bytes mask(target.size());
    SWDigestFactory::MGF1(kSha1, seed, mask);
    XorBytes(target, mask);
}

// All ones for a zero byte, else zero; without a branch.
size_t MaskIfZero(uint8_t byte)
{
    // The optimiser must not see a truth value in it, which it could branch on.
    const volatile size_t borrow = (size_t{byte} - 1) >> 8 & 1;
    // For a zero byte the subtraction wraps, so bit 8 is set and 0 - 1 gives all ones. For 1 to
    // 255 the difference is at most 254, so bit 8 is clear and the result is 0.
    return 0 - borrow;
}

// The card does raw RSA, and the host EME-OAEP with SHA-1 and an empty label.
class RSAOaep final : public PSOEncryptDecrypt
{
public:
    RSAOaep(const CardKey& key, bool encrypt)
        : PSOEncryptDecrypt(key, encrypt, Padding::None), m_ModulusSize(key.GetKey().GetAttribute(CKA_MODULUS).size())
    {
        // Without this, the unsigned subtractions of the overhead below could wrap. A 128-byte
        // modulus leaves 86 bytes for the message.
        Require(m_ModulusSize > kOaepOverhead, CKR_KEY_SIZE_RANGE);
    }

    size_t GetBlockSize() const override { return IsEncrypting() ? m_ModulusSize : m_ModulusSize - kOaepOverhead; }

private:
    // The base class was given Padding::None, so its call is plain RSA on the encoded block.
    Bytes Encipher(ByteView message) const override { return PSOEncryptDecrypt::Encipher(OaepEncode(message)); }

    Bytes Decipher(ByteView cryptogram) const override
    {
        std::optional<Bytes> message = OaepDecode(PSOEncryptDecrypt::Decipher(cryptogram));
        if (!message) {
            Log("%s: OEAP decoding error (wrong data?)\n");
            Raise(CKR_ENCRYPTED_DATA_INVALID);
        }
        return std::move(*message);
    }

    Bytes OaepEncode(ByteView message) const
    {
        // The check comes before the padding length is worked out, which would otherwise wrap.
        // With a 128-byte modulus and a 16-byte message there are 70 zeros, the data block has 107
        // bytes, and the seed and leading zero bring it to 128.
        Require(message.size() <= m_ModulusSize - kOaepOverhead, CKR_DATA_LEN_RANGE);
        const Bytes padding(m_ModulusSize - kOaepOverhead - message.size());
        Bytes dataBlock = Concat({m_LabelHash, padding, "01"_hex, message});
        Bytes seed = MakePseudoRandomBytes(kHashSize);
        // The seed masks the data block first, and the masked data block then masks the seed.
        // OaepDecode undoes these steps in reverse order.
        Mask(dataBlock, seed);
        Mask(seed, dataBlock);
        return Concat({"00"_hex, seed, dataBlock});
    }

    // Neither the result nor the time taken tells which check failed: that would let a caller decrypt any message.
    std::optional<Bytes> OaepDecode(Bytes block) const
    {
        if (block.size() > m_ModulusSize)
            return std::nullopt;
        // A raw result may come without its leading zeros. Restoring them puts the seed and the
        // data block at their fixed offsets.
        block.insert(block.begin(), m_ModulusSize - block.size(), 0);

        // Both views point into `block`, so unmasking changes it in place.
        const MutableByteView seed = MutableByteView(block).subspan(1, kHashSize);
        const MutableByteView dataBlock = MutableByteView(block).subspan(1 + kHashSize);
        Mask(seed, dataBlock);
        Mask(dataBlock, seed);

        size_t good = MaskIfZero(block.front());
        // The comparison is negated because MaskIfZero gives all ones for zero, which here stands
        // for equal hashes.
        good &= MaskIfZero(!EqualInConstantTime(dataBlock.first(kHashSize), m_LabelHash));
        size_t inPadding = ~size_t{0};
        size_t messageStart = 0;
        // Up to the separator each byte must be 00 or 01, and after it any value passes. If the
        // bytes from index 20 are 00 00 01 41, the separator at 22 sets messageStart to 23 and
        // clears inPadding, so a later 01 has no effect. The loop runs to the end of the block
        // wherever the separator is.
        for (size_t i = kHashSize; i < dataBlock.size(); ++i) {
            const size_t isZero = MaskIfZero(dataBlock[i]);
            const size_t isSeparator = MaskIfZero(dataBlock[i] ^ 0x01);
            good &= ~inPadding | isZero | isSeparator;
            messageStart |= inPadding & isSeparator & (i + 1);
            inPadding &= isZero;
        }
        // If inPadding is still set, there was no separator. A separator in the last byte is valid
        // and gives an empty message.
        if (!(good & ~inPadding))
            return std::nullopt;
        return ToBytes(dataBlock.subspan(messageStart));
    }

    const size_t m_ModulusSize;
    const Bytes m_LabelHash = SWDigestFactory::Digest(kSha1, {});
};

// Absent parameters stand for the one supported set: SHA-1 for both the hash and the mask, and no
// label. Given ones must say the same.
void CheckOaepParameters(const CK_MECHANISM& mechanism)
{
    if (ParameterBytes(mechanism).empty())
        return;
    const auto parameters = GetParameter<CK_RSA_PKCS_OAEP_PARAMS>(mechanism);
    Require(parameters.hashAlg == CKM_SHA_1 && parameters.mgf == CKG_MGF1_SHA1 && parameters.ulSourceDataLen == 0,
            CKR_MECHANISM_PARAM_INVALID);
}

} // namespace

Offer<std::unique_ptr<ICryptoOperation>> PSOEncryptDecrypt::Create(const CK_MECHANISM& mechanism, const CardKey& key,
                                                                   bool encrypt)
{
    const AppletObject& object = key.GetKey();
    if (!object.HasAttributeBool(CKA_TOKEN, true))
        return Decline(CKR_KEY_TYPE_INCONSISTENT);
    if (mechanism.mechanism != CKM_RSA_PKCS && mechanism.mechanism != CKM_RSA_PKCS_OAEP) {
        Log("%s: Unsupported encrypt/decrypt algorithm: 0x%08.8X\n", mechanism.mechanism);
        return Decline(CKR_MECHANISM_INVALID);
    }
    if (!object.HasAttributeLong(CKA_KEY_TYPE, CKK_RSA))
        return Decline(CKR_KEY_TYPE_INCONSISTENT);
    if (mechanism.mechanism == CKM_RSA_PKCS)
        return std::make_unique<PSOEncryptDecrypt>(key, encrypt, Padding::Pkcs1);

    // The OAEP variant needs the matching half of the key pair. A wrong key is declined, whereas
    // wrong parameters raise an error in the next step.
    if (object.GetClass() != (encrypt ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY))
        return Decline(CKR_KEY_TYPE_INCONSISTENT);
    CheckOaepParameters(mechanism);
    return std::make_unique<RSAOaep>(key, encrypt);
}

// The block size is read from the card through m_Key, not through `key`, which has been moved from
// by then. This relies on m_Key being declared before m_BlockSize.
PSOEncryptDecrypt::PSOEncryptDecrypt(CardKey key, bool encrypt, Padding padding)
    : m_Key(std::move(key)), m_Encrypt(encrypt), m_Padding(padding), m_BlockSize(m_Key.ReadSize())
{
}

size_t PSOEncryptDecrypt::DoUpdate(ByteView in, MutableByteView out)
{
    const Bytes result = m_Encrypt ? Encipher(in) : Decipher(in);
    Require(out.size() >= result.size(), CKR_GENERAL_ERROR);
    return CopyTo(out, result);
}

Bytes PSOEncryptDecrypt::Encipher(ByteView plainText) const
{
    Bytes cryptogram = Perform(kTagPlainText, plainText, kTagCryptogram);
    Require(!cryptogram.empty(), CKR_DEVICE_ERROR);
    // An RSA result can be numerically small, and the cryptogram must still have the full length
    // of the modulus.
    NormalizeLength(m_BlockSize, cryptogram);
    return cryptogram;
}

// The length stays as the card gives it; OaepDecode pads a short result itself.
Bytes PSOEncryptDecrypt::Decipher(ByteView cryptogram) const
{
    return Perform(kTagCryptogram, cryptogram, kTagPlainText);
}

// P1 names the tag of the result.
Bytes PSOEncryptDecrypt::Perform(uint8_t inputTag, ByteView input, uint8_t outputTag) const
{
    // Encryption sends the input under tag 0x80 with P1 0x82 and looks for 0x82 in the answer.
    // Decryption swaps the two.
    const TlvObject data{inputTag, ToBytes(input)};
    return FindTlvValue(m_Key.PerformSecurityOperation(outputTag, static_cast<uint8_t>(m_Padding), data), outputTag);
}

} // namespace vk
