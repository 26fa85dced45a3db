// GOST R 34.11-94 (RFC 5831) where the GOST engine's digest falls short of the standard: for the empty message the
// engine hashes a block of zeros that is no part of it. This is the step function of the standard, and the digest
// of the empty message made with it.
#pragma once

#include "Software/Gost28147.h"

namespace vk::GostR3411 {

constexpr size_t kBlockSize = 32;

// A block of 256 bits, least significant byte first, as the digest is written.
using Block = std::array<uint8_t, kBlockSize>;

// The compression function: h := f(h, m), with the S-box of the parameter set.
void Step(const Gost28147SBox& sBox, Block& h, const Block& m);

// The last stage over a message without bytes: its length 0, then its sum 0.
Bytes DigestOfEmptyMessage(const Gost28147SBox& sBox);

} // namespace vk::GostR3411
