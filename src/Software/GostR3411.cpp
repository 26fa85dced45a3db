#include "Software/GostR3411.h"

#include <cstring>

namespace vk::GostR3411 {
namespace {

constexpr size_t kWords = kBlockSize / Gost28147::kBlockSize;

// The constant C3 of the key generation; C2 and C4 are zero.
constexpr Block kC3 = {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                       0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF};

Block Xor(const Block& a, const Block& b)
{
    Block result;
    for (size_t i = 0; i < kBlockSize; ++i)
        result[i] = a[i] ^ b[i];
    return result;
}

// A(y4 || y3 || y2 || y1) = (y1 xor y2) || y4 || y3 || y2, with y1 the least significant 64 bits.
Block A(const Block& y)
{
    Block result;
    std::memcpy(result.data(), y.data() + 8, 24);
    for (size_t i = 0; i < 8; ++i)
        result[24 + i] = y[i] ^ y[8 + i];
    return result;
}

// P takes byte 8i + k of its input to place i + 4(k - 1), counting from 1.
Block P(const Block& y)
{
    Block result;
    for (size_t i = 0; i < 4; ++i)
        for (size_t k = 0; k < 8; ++k)
            result[i + 4 * k] = y[8 * i + k];
    return result;
}

// psi(eta16 || ... || eta1) = (eta1 xor eta2 xor eta3 xor eta4 xor eta13 xor eta16) || eta16 || ... || eta2.
void Psi(Block& y, int times)
{
    for (int round = 0; round < times; ++round) {
        const uint8_t low = y[0] ^ y[2] ^ y[4] ^ y[6] ^ y[24] ^ y[30];
        const uint8_t high = y[1] ^ y[3] ^ y[5] ^ y[7] ^ y[25] ^ y[31];
        std::memmove(y.data(), y.data() + 2, kBlockSize - 2);
        y[30] = low;
        y[31] = high;
    }
}

uint64_t Word(const Block& block, size_t index)
{
    uint64_t word = 0;
    for (size_t i = Gost28147::kBlockSize; i-- > 0;)
        word = word << 8 | block[index * Gost28147::kBlockSize + i];
    return word;
}

void SetWord(Block& block, size_t index, uint64_t word)
{
    for (size_t i = 0; i < Gost28147::kBlockSize; ++i, word >>= 8)
        block[index * Gost28147::kBlockSize + i] = static_cast<uint8_t>(word);
}

} // namespace

void Step(const Gost28147SBox& sBox, Block& h, const Block& m)
{
    // Each 64 bits of h are enciphered under a key of their own.
    Block s;
    Block u = h;
    Block v = m;
    for (size_t j = 0; j < kWords; ++j) {
        if (j != 0) {
            u = A(u);
            if (j == 2)
                u = Xor(u, kC3);
            v = A(A(v));
        }
        Block key = P(Xor(u, v));
        SetWord(s, j, Gost28147(sBox, key).Encrypt(Word(h, j)));
        key.fill(0);
    }

    Psi(s, 12);
    s = Xor(s, m);
    Psi(s, 1);
    s = Xor(s, h);
    Psi(s, 61);
    h = s;
}

Bytes DigestOfEmptyMessage(const Gost28147SBox& sBox)
{
    // No block of the message: the last stage alone, over its length in bits and the sum of its blocks.
    const Block zero{};
    Block h{};
    Step(sBox, h, zero);
    Step(sBox, h, zero);
    return Bytes(h.begin(), h.end());
}

} // namespace vk::GostR3411
