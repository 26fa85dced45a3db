/*
 * Enciphers 64-bit blocks under a 256-bit key with precomputed substitution tables, and builds the
 * stream modes, a MAC, key meshing and key diversification on that one transformation. Blocks are
 * handled as numbers: loaded from bytes, taken through a short-lived round object, and stored
 * again. The cipher and the MAC each own a keyed transformation and carry their state from call to
 * call, so the pieces of a message must arrive in order. Keys, registers and MAC states are wiped
 * when their owners are destroyed.
 */
#include "Software/Gost28147.h"

#include "Tools/ByteReader.h"
#include "Tools/Error.h"

#include <bit>
#include <cstring>

namespace vk {
namespace {

constexpr size_t kBlockSize = Gost28147::kBlockSize;
// 128 blocks, that is 1024 bytes of key stream for each key.
constexpr size_t kBlocksPerMeshedKey = 1024 / kBlockSize;
constexpr ByteView kMeshingConstant = "69 00 72 22 64 C9 04 23 8D 3A DB 96 46 E9 2A C4 "
                                      "18 FE AC 94 00 ED 07 12 C0 86 DC C2 EF 4C A9 2B"_hex;

// Row i substitutes the i-th lowest four bits of a word; its sixteen digits, from the left, replace 0 to F.
constexpr Gost28147SBox Expand(const std::array<uint64_t, 8>& rows)
{
    const auto substitute = [&](size_t row, size_t digit) {
        return static_cast<uint32_t>(rows[row] >> (60 - 4 * digit) & 0xF) << (4 * row);
    };
    Gost28147SBox tables{};
    for (size_t table = 0; table < tables.size(); ++table) {
        // Each table joins two rows, so one lookup replaces eight bits. For byte 0 in the first
        // table of the test set, rows 0 and 1 give 4 and C, joined to 0xC4; rotated left by 11
        // that is 0x62000.
        for (size_t byte = 0; byte < 256; ++byte)
            tables[table][byte] =
                std::rotl(substitute(2 * table, byte & 0xF) | substitute(2 * table + 1, byte >> 4), 11);
    }
    return tables;
}

static_assert(std::endian::native == std::endian::little, "blocks and keys are copied as they lie in memory");

uint64_t LoadBlock(const uint8_t* bytes)
{
    uint64_t block;
    // Unlike a pointer cast, memcpy accepts any alignment, which a message cut at arbitrary points
    // needs.
    std::memcpy(&block, bytes, sizeof block);
    return block;
}

void StoreBlock(uint8_t* bytes, uint64_t block)
{
    std::memcpy(bytes, &block, sizeof block);
}

uint64_t LoadIV(ByteView iv)
{
    Assert(iv.empty() || iv.size() == kBlockSize, "m_IV.size() == GOST_IV_SIZE");
    return iv.empty() ? 0 : LoadBlock(iv.data());
}

constexpr uint64_t Join(uint32_t low, uint32_t high)
{
    return uint64_t{high} << 32 | low;
}

// A block on its way through the rounds. The halves take turns instead of changing places.
class Rounds
{
public:
    Rounds(const Gost28147SBox& sBox, const std::array<uint32_t, 8>& key, uint64_t block)
        : m_SBox(sBox), m_Key(key), m_Low(static_cast<uint32_t>(block)), m_High(static_cast<uint32_t>(block >> 32))
    {
    }

    [[gnu::always_inline]] Rounds& Forward() { return Two(0, 1).Two(2, 3).Two(4, 5).Two(6, 7); }
    [[gnu::always_inline]] Rounds& Backward() { return Two(7, 6).Two(5, 4).Two(3, 2).Two(1, 0); }

    uint64_t Block() const { return Join(m_Low, m_High); }
    // The standard does not exchange the halves after the last of the 32 rounds, so a full
    // encryption or decryption reads them crosswise.
    uint64_t SwappedBlock() const { return Join(m_High, m_Low); }

private:
    [[gnu::always_inline]] Rounds& Two(size_t firstKey, size_t secondKey)
    {
        // Two rounds without an exchange. The second line needs the high half that the first has
        // just changed, so their order is fixed. The additions wrap modulo 2^32, as the cipher
        // requires.
        m_High ^= Substitute(m_Low + m_Key[firstKey]);
        m_Low ^= Substitute(m_High + m_Key[secondKey]);
        return *this;
    }

    // The tables' bits do not overlap, so any operator joins them. Mixing the operators keeps the compiler from
    // turning this tree into a chain, which every round would have to wait for.
    [[gnu::always_inline]] uint32_t Substitute(uint32_t word) const
    {
        return (m_SBox[0][word & 0xFF] | m_SBox[3][word >> 24]) +
               (m_SBox[1][word >> 8 & 0xFF] | m_SBox[2][word >> 16 & 0xFF]);
    }

    // Only borrowed: a Rounds object must not outlive the cipher whose key it reads.
    const Gost28147SBox& m_SBox;
    const std::array<uint32_t, 8>& m_Key;
    uint32_t m_Low;
    uint32_t m_High;
};

// The low half counts modulo 2^32, the high half modulo 2^32 - 1.
uint64_t NextCounter(uint64_t counter)
{
    // The sum is kept in 64 bits so that its carry can be added back in. A high half of 0xFEFEFEFC
    // gives 0x100000000, and the carry turns the truncated 0 into 1.
    const uint64_t high = (counter >> 32) + 0x01010104;
    return Join(static_cast<uint32_t>(counter) + 0x01010101, static_cast<uint32_t>(high + (high >> 32)));
}

} // namespace

// clang-format off
constexpr Gost28147SBox kGost28147SBoxTest = Expand({
    0x42F59108E3BCD7A6, 0xC9FE813A274D60B5, 0xD8EC739A15246F0B, 0xE9B25F710DC6A438,
    0x3E59680DAB7C21F4, 0x8F6B19C5D37A0E24, 0x9BC0367548EF1A2D, 0xC652B09D3E7AF418});
constexpr Gost28147SBox kGost28147SBoxCryptoProA = Expand({
    0x96328B17A4EFC0D5, 0x37E98AF0526CB4D1, 0xE462B3D8CF5A0719, 0xE7ACD13902B4F856,
    0xB5198DF0E423C7A6, 0x3ADC120B75948FE6, 0x1D297A608C45F3BE, 0xBAF50CE8623917D4});
constexpr Gost28147SBox kGost28147SBoxCryptoProB = Expand({
    0x84B135092EACD67F, 0x012A4D5C973FB86E, 0xEC0A92DB758F3614, 0x750DB6123ACF4E98,
    0x27CF95AB140D68E3, 0x83264DEBC17FA095, 0x52AB91C374D06F8E, 0x04BE8371A296FD5C});
constexpr Gost28147SBox kGost28147SBoxCryptoProC = Expand({
    0x1BC29D0F458EA763, 0x017DB4528EFC9A63, 0x825049FA37CD6E1B, 0x36015DA8B297EFC4,
    0x8DB0451293CE6FA7, 0xC9B18E247365A0FD, 0xA968DE20F35B41C7, 0x7405A2FEC61BD938});
constexpr Gost28147SBox kGost28147SBoxCryptoProD = Expand({
    0xFC2A645079ED1B83, 0xB634CFE27D805A91, 0x1CB0FE65AD489372, 0x15ECA70D62B493F8,
    0x0C89D2AB73654EF1, 0x80F325EB1A47C9D6, 0x306F1E92D8C4BA57, 0x1A68FB04C3597D2E});
constexpr Gost28147SBox kGostR3411SBoxTest = Expand({
    0x4A92D80E6B1C7F53, 0xEB4C6DFA23810759, 0x581DA342EFC7609B, 0x7DA1089FE46CB253,
    0x6C715FD84A9E03B2, 0x4BA0721D36859CFE, 0xDB413F590AE7682C, 0x1FD057A4923E6B8C});
constexpr Gost28147SBox kGostR3411SBoxCryptoPro = Expand({
    0xA4568137DCE092BF, 0x5F402DB91763CEA8, 0x7FCE94103B526A8D, 0x4A7C0F28E165DB93,
    0x764B9C2A180EFD35, 0x7624D9F0A15B8EC3, 0xDE41705A3C8F629B, 0x13A95B4F867ED02C});
constexpr Gost28147SBox kGost28147ParamSetZ = Expand({
    0xC462A5B9E8D703F1, 0x68239A5C1E47BD0F, 0xB3582FADE174C960, 0xC821D4F670A53E9B,
    0x7F5A816D093EB42C, 0x5DF692CAB78143E0, 0x8E25691CF4B0DA37, 0x17ED05834FA69CB2});
// clang-format on

Gost28147::Gost28147(const Gost28147SBox& sBox, ByteView key) : m_SBox(sBox)
{
    Require(key.size() == kKeySize, CKR_KEY_SIZE_RANGE);
    std::memcpy(m_Key.data(), key.data(), kKeySize);
}

Gost28147::~Gost28147()
{
    WipeMemory(m_Key.data(), kKeySize);
}

uint64_t Gost28147::Encrypt(uint64_t block) const
{
    // 24 rounds with the key words in ascending order, then 8 in descending order.
    return Rounds(m_SBox, m_Key, block).Forward().Forward().Forward().Backward().SwappedBlock();
}

uint64_t Gost28147::Decrypt(uint64_t block) const
{
    // The key order of Encrypt read from its end, which undoes its rounds one by one.
    return Rounds(m_SBox, m_Key, block).Forward().Backward().Backward().Backward().SwappedBlock();
}

uint64_t Gost28147::Mix(uint64_t block) const
{
    return Rounds(m_SBox, m_Key, block).Forward().Forward().Block();
}

void Gost28147::MeshKey()
{
    std::array<uint64_t, kKeySize / kBlockSize> next;
    // All four blocks are decrypted under the old key first. Writing them into m_Key one at a time
    // would change the key for the blocks that follow.
    for (size_t i = 0; i < next.size(); ++i)
        next[i] = Decrypt(LoadBlock(&kMeshingConstant[i * kBlockSize]));
    std::memcpy(m_Key.data(), next.data(), kKeySize);
    WipeMemory(next.data(), kKeySize);
}

Bytes Gost28147::Diversify(const Gost28147SBox& sBox, ByteView key, ByteView ukm)
{
    Require(key.size() == kKeySize, CKR_KEY_SIZE_RANGE);
    Require(ukm.size() == kBlockSize, CKR_MECHANISM_PARAM_INVALID);

    Bytes result = ToBytes(key);
    // Each UKM byte drives one pass that encrypts the key under itself, so the result depends on
    // the order of the bytes.
    for (const uint8_t selector : ukm) {
        uint32_t selected = 0;
        uint32_t others = 0;
        ByteReader words(result, CKR_GENERAL_ERROR);
        // Bit i of the selector decides which sum takes key word i; both wrap modulo 2^32. A
        // selector of 0x05 puts words 0 and 2 into the first sum and the other six into the
        // second.
        for (int bit = 0; bit < 8; ++bit)
            (selector >> bit & 1 ? selected : others) += words.ReadLittleEndian32();

        const Bytes iv = Concat({LittleEndian32(selected), LittleEndian32(others)});
        // The constructor copies the key, so Process can overwrite the same buffer with the new
        // one.
        Gost28147Cipher(sBox, result, Gost28147Mode::CFB, false, true, iv).Process(result, result);
    }
    return result;
}

Gost28147Cipher::Gost28147Cipher(const Gost28147SBox& sBox, ByteView key, Gost28147Mode mode, bool keyMeshing,
                                 bool encrypt, ByteView iv)
    : m_Cipher(sBox, key), m_Mode(mode), m_KeyMeshing(keyMeshing), m_Encrypt(encrypt), m_Register(LoadIV(iv))
{
    // Counter mode counts from the encrypted starting value. CFB keeps the value as it is, since
    // NextGamma encrypts it for the first block.
    if (mode == Gost28147Mode::Counter)
        m_Register = m_Cipher.Encrypt(m_Register);
}

Gost28147Cipher::~Gost28147Cipher()
{
    WipeMemory(&m_Register, sizeof m_Register);
    WipeMemory(&m_Gamma, sizeof m_Gamma);
}

void Gost28147Cipher::Process(ByteView in, MutableByteView out)
{
    Assert(out.size() >= in.size(), "out.size() >= in.size()");
    Require(m_Mode != Gost28147Mode::ECB || in.size() % kBlockSize == 0, CKR_DATA_LEN_RANGE);

    size_t done = 0;
    // Uses up the key stream left by a call that ended inside a block, because ProcessBlock always
    // starts a new one. In ECB m_GammaUsed stays 0 and the length is whole blocks, so neither byte
    // loop runs.
    for (; m_GammaUsed != 0 && done < in.size(); ++done)
        out[done] = ProcessByte(in[done]);
    // Each block is read in full before its place is written, so input and output may be the same
    // buffer, as in Diversify.
    for (; in.size() - done >= kBlockSize; done += kBlockSize)
        StoreBlock(&out[done], ProcessBlock(LoadBlock(&in[done])));
    for (; done < in.size(); ++done)
        out[done] = ProcessByte(in[done]);
}

inline void Gost28147Cipher::NextGamma()
{
    // The check comes before a block is made, so a message of exactly 1024 bytes keeps its key and
    // the 129th block is the first under the new one.
    if (m_KeyMeshing && m_BlocksOfKey++ == kBlocksPerMeshedKey) {
        m_Cipher.MeshKey();
        m_Register = m_Cipher.Encrypt(m_Register);
        // Counts the block that is made below.
        m_BlocksOfKey = 1;
    }
    if (m_Mode == Gost28147Mode::Counter)
        m_Register = NextCounter(m_Register);
    m_Gamma = m_Cipher.Encrypt(m_Register);
}

inline uint64_t Gost28147Cipher::ProcessBlock(uint64_t block)
{
    if (m_Mode == Gost28147Mode::ECB)
        return m_Encrypt ? m_Cipher.Encrypt(block) : m_Cipher.Decrypt(block);

    NextGamma();
    const uint64_t result = block ^ m_Gamma;
    // The ciphertext is fed back: the output when encrypting, the input when decrypting.
    if (m_Mode == Gost28147Mode::CFB)
        m_Register = m_Encrypt ? result : block;
    return result;
}

uint8_t Gost28147Cipher::ProcessByte(uint8_t byte)
{
    if (m_GammaUsed == 0)
        NextGamma();
    // The shift comes before the xor, and the cast keeps one byte: with m_GammaUsed at 2, bits 16
    // to 23 of the key stream.
    const auto result = static_cast<uint8_t>(byte ^ m_Gamma >> (8 * m_GammaUsed));
    m_GammaUsed = (m_GammaUsed + 1) % kBlockSize;
    // Ciphertext bytes enter at the top and move down. After eight of them the register holds the
    // same block that ProcessBlock would have left, and NextGamma does not read it earlier.
    if (m_Mode == Gost28147Mode::CFB)
        m_Register = m_Register >> 8 | uint64_t{m_Encrypt ? result : byte} << 56;
    return result;
}

Gost28147Mac::Gost28147Mac(const Gost28147SBox& sBox, ByteView key, ByteView iv)
    : m_Cipher(sBox, key), m_State(LoadIV(iv))
{
}

Gost28147Mac::~Gost28147Mac()
{
    WipeMemory(&m_State, sizeof m_State);
}

void Gost28147Mac::Update(ByteView data)
{
    size_t done = 0;
    for (; m_Filled != 0 && done < data.size(); ++done)
        AddByte(data[done]);

    uint64_t state = m_State;
    for (; data.size() - done >= kBlockSize; done += kBlockSize)
        state = m_Cipher.Mix(state ^ LoadBlock(&data[done]));
    // AddByte works on the member, so the state must be back there before the remaining bytes are
    // added.
    m_State = state;

    for (; done < data.size(); ++done)
        AddByte(data[done]);
}

std::array<uint8_t, Gost28147Mac::kSize> Gost28147Mac::GetValue() const
{
    // Zero padding would not alter the state, so an unfinished block lacks only its rounds. They
    // run on a copy, which leaves the object ready for more data.
    return LittleEndian32(static_cast<uint32_t>(m_Filled == 0 ? m_State : m_Cipher.Mix(m_State)));
}

void Gost28147Mac::AddByte(uint8_t byte)
{
    // The first byte goes to the lowest bits, as in LoadBlock, so a block gives the same state
    // whether it comes whole or in bytes.
    m_State ^= uint64_t{byte} << (8 * m_Filled);
    m_Filled = (m_Filled + 1) % kBlockSize;
    if (m_Filled == 0)
        m_State = m_Cipher.Mix(m_State);
}

} // namespace vk
