// The module's byte strings. Any of them may hold a PIN or a key, so all of them are wiped when released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vk {

// Overwrites memory in a way that the optimiser cannot drop.
void WipeMemory(void* memory, size_t size) noexcept;

template <class T>
struct WipingAllocator
{
    using value_type = T;

    WipingAllocator() = default;
    template <class U>
    constexpr WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* memory, size_t count) noexcept
    {
        WipeMemory(memory, count * sizeof(T));
        std::allocator<T>().deallocate(memory, count);
    }

    friend bool operator==(const WipingAllocator&, const WipingAllocator&) = default;
};

using Bytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

// Empties a string now; clear() would leave the bytes in memory until it is released.
void Wipe(Bytes& bytes) noexcept;

Bytes ToBytes(ByteView bytes);
Bytes Reversed(ByteView bytes);
ByteView AsBytes(std::string_view text) noexcept;
std::string_view AsText(ByteView bytes) noexcept;

bool Equal(ByteView left, ByteView right) noexcept;
// For MACs and other values whose first differing byte must not show in the time taken.
bool EqualInConstantTime(ByteView left, ByteView right) noexcept;

// `bytes` must not lie inside `target`.
void Append(Bytes& target, ByteView bytes);
Bytes Concat(std::initializer_list<ByteView> parts);

// Copies to the front of `target` and returns the count; too little room is a broken internal condition.
size_t CopyTo(MutableByteView target, ByteView bytes);

constexpr std::array<uint8_t, 2> BigEndian16(size_t number)
{
    return {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
}

constexpr std::array<uint8_t, 4> BigEndian32(uint32_t number)
{
    return {static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 8),
            static_cast<uint8_t>(number)};
}

constexpr std::array<uint8_t, 2> LittleEndian16(size_t number)
{
    return {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8)};
}

constexpr std::array<uint8_t, 4> LittleEndian32(uint32_t number)
{
    return {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number >> 16),
            static_cast<uint8_t>(number >> 24)};
}

namespace detail {

template <size_t N>
struct HexText
{
    consteval HexText(const char (&text)[N])
    {
        static_assert(N % 3 == 0, "two digits and a blank for each byte");
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(Digit(text[3 * i]) << 4 | Digit(text[3 * i + 1]));
    }

    static consteval int Digit(char digit)
    {
        if (digit >= '0' && digit <= '9')
            return digit - '0';
        if (digit >= 'A' && digit <= 'F')
            return digit - 'A' + 10;
        throw std::invalid_argument("not an upper-case hexadecimal digit");
    }

    std::array<uint8_t, N / 3> bytes{};
};

} // namespace detail

// Constant bytes as a card's manual prints them: constexpr ByteView kMasterFile = "3F 00"_hex;
template <detail::HexText Text>
constexpr ByteView operator""_hex()
{
    return Text.bytes;
}

} // namespace vk
