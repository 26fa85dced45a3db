// GOST 28147-89 itself (RFC 5830, RFC 4357): the block cipher, its stream modes and its MAC, over plain bytes.
// OpenSSL's GOST engine offers neither single blocks nor a MAC with a starting value, and key wrapping needs both.
#pragma once

#include "Tools/Bytes.h"

namespace vk {

// A substitution block as the rounds use it: one table for each byte of a word, with the rotation already applied.
using Gost28147SBox = std::array<std::array<uint32_t, 256>, 4>;

extern const Gost28147SBox kGost28147SBoxTest;
extern const Gost28147SBox kGost28147SBoxCryptoProA;
extern const Gost28147SBox kGost28147SBoxCryptoProB;
extern const Gost28147SBox kGost28147SBoxCryptoProC;
extern const Gost28147SBox kGost28147SBoxCryptoProD;
extern const Gost28147SBox kGost28147ParamSetZ;
// The S-boxes of the digest GOST R 34.11-94: the standard's test set and the CryptoPro set.
extern const Gost28147SBox kGostR3411SBoxTest;
extern const Gost28147SBox kGostR3411SBoxCryptoPro;

enum class Gost28147Mode
{
    Counter,
    CFB,
    ECB,
};

// The keyed block transformation. A block is its eight bytes read as a little-endian number.
class Gost28147
{
public:
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kBlockSize = 8;

    Gost28147(const Gost28147SBox& sBox, ByteView key);
    ~Gost28147();
    Gost28147(const Gost28147&) = delete;
    Gost28147& operator=(const Gost28147&) = delete;

    uint64_t Encrypt(uint64_t block) const;
    uint64_t Decrypt(uint64_t block) const;
    // The 16 rounds of the MAC.
    uint64_t Mix(uint64_t block) const;

    // CryptoPro key meshing: replaces the key with its successor.
    void MeshKey();

    // CryptoPro key diversification with an 8-byte UKM.
    static Bytes Diversify(const Gost28147SBox& sBox, ByteView key, ByteView ukm);

private:
    const Gost28147SBox& m_SBox;
    std::array<uint32_t, 8> m_Key;
};

// One message in one direction.
class Gost28147Cipher
{
public:
    // An empty `iv` stands for eight zero bytes. ECB uses neither it nor key meshing.
    Gost28147Cipher(const Gost28147SBox& sBox, ByteView key, Gost28147Mode mode, bool keyMeshing, bool encrypt,
                    ByteView iv);
    ~Gost28147Cipher();

    // Writes as many bytes as it reads. ECB takes whole blocks only; the stream modes can be cut anywhere.
    void Process(ByteView in, MutableByteView out);

private:
    void NextGamma();
    uint64_t ProcessBlock(uint64_t block);
    uint8_t ProcessByte(uint8_t byte);

    Gost28147 m_Cipher;
    const Gost28147Mode m_Mode;
    const bool m_KeyMeshing;
    const bool m_Encrypt;
    uint64_t m_Register;      // the counter, or the ciphertext to feed back
    uint64_t m_Gamma = 0;     // the key stream of the current block
    size_t m_GammaUsed = 0;   // bytes; 0 between blocks
    size_t m_BlocksOfKey = 0; // blocks of key stream made with the current key
};

// The MAC of one message: zero-padded to whole blocks, without key meshing, and without the second block that some
// implementations add to a message of up to eight bytes.
class Gost28147Mac
{
public:
    static constexpr size_t kSize = 4;

    // An empty `iv` stands for eight zero bytes.
    Gost28147Mac(const Gost28147SBox& sBox, ByteView key, ByteView iv);
    ~Gost28147Mac();

    void Update(ByteView data);
    std::array<uint8_t, kSize> GetValue() const;

private:
    void AddByte(uint8_t byte);

    Gost28147 m_Cipher;
    uint64_t m_State;
    size_t m_Filled = 0; // bytes of an unfinished block, already added into the state
};

} // namespace vk
