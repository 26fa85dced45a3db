#include "sim/Quarn/Objects.h"

#include "sim/Crypto.h"
#include "sim/Quarn/Keys.h"

#include <algorithm>

namespace sim::quarn {
namespace {

constexpr size_t kHeaderSize = 5;
constexpr size_t kPolicySize = 9;
constexpr uint8_t kDesAlgorithm = 0x10;
constexpr uint8_t kLastFinger = 10;
constexpr uint8_t kAnd = 0x87;
constexpr uint8_t kOr = 0x88;
constexpr uint8_t kOperand = 0x89;

Bytes TripleKey(ByteView key)
{
    if (key.size() == 8)
        return Join(key, key, key);
    return key.size() == 16 ? Join(key, key.first(8)) : Copy(key);
}

size_t CountBetween(ByteView pin, uint8_t first, uint8_t last)
{
    return static_cast<size_t>(std::ranges::count_if(pin, [&](uint8_t c) { return c >= first && c <= last; }));
}

// The most characters in a row that each differ from the one before by `step`.
size_t LongestRun(ByteView pin, int step)
{
    size_t longest = 0;
    size_t run = 0;
    for (size_t i = 0; i < pin.size(); ++i) {
        run = i != 0 && pin[i] - pin[i - 1] == step ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    return longest;
}

void CheckPolicy(const File& object, ByteView pin)
{
    const size_t upper = CountBetween(pin, 'A', 'Z');
    const size_t lower = CountBetween(pin, 'a', 'z');
    const size_t digits = CountBetween(pin, '0', '9');
    Cursor policy(object.header);
    policy.Take(kHeaderSize);
    const auto atLeast = [&](size_t count) { Require(count >= policy.U8(), sw::kWrongData); };
    const auto atMost = [&](size_t count) { Require(count <= policy.U8(), sw::kWrongData); };
    atLeast(pin.size());
    atMost(pin.size());
    atLeast(upper);
    atLeast(lower);
    atLeast(digits);
    atLeast(upper + lower);
    atLeast(pin.size() - upper - lower - digits);
    atMost(LongestRun(pin, 0));
    atMost(std::max(LongestRun(pin, 1), LongestRun(pin, -1)));
}

void SetSecretKey(File& object, Bytes key)
{
    const size_t shortest = object.header.at(2) == kDesAlgorithm ? 8 : 16;
    Require(key.size() == object.size && key.size() % 8 == 0 && key.size() >= shortest && key.size() <= shortest + 16,
            sw::kWrongData);
    object.data = std::move(key);
}

void Enrol(File& object, ByteView parameters)
{
    const Bytes index = RequireTlv(parameters, 0x83);
    Require(index.size() == 1 && index.front() >= 1 && index.front() <= kLastFinger, sw::kWrongData);
    object.fingers[index.front()] = {RequireTlv(parameters, 0x81), RequireTlv(parameters, 0x82),
                                     RequireTlv(parameters, 0x84)};
}

void ChangeFingers(File& object, ByteView parameters)
{
    const std::optional<Bytes> delisted = FindTlv(parameters, 0xEA);
    if (!delisted)
        return Enrol(object, parameters);
    for (const uint8_t index : *delisted)
        object.fingers.erase(index);
}

} // namespace

void FillObject(File& object, ByteView parameters)
{
    object.header = RequireTlv(parameters, 0x85);
    const ObjectKind kind = object.Kind();
    Require(kind != ObjectKind::None, sw::kWrongData);
    const size_t tail = object.header.size() - kHeaderSize;
    Require(kind == ObjectKind::Pin ? tail == kPolicySize : tail <= (kind == ObjectKind::Biometric ? 1U : 0U),
            sw::kWrongData);
    const uint8_t tries = object.header[kHeaderSize - 1];
    object.triesLeft = tries >> 4;
    object.maxTries = (tries & 0x0F) != 0 ? tries & 0x0F : object.triesLeft;

    switch (kind) {
    case ObjectKind::Pin:
        object.data = RequireTlv(parameters, 0x81);
        return Require(!object.data.empty() && object.data.size() <= object.size, sw::kWrongData);
    case ObjectKind::Biometric:
        return Enrol(object, RequireTlv(parameters, 0xEA));
    case ObjectKind::Composite:
        object.data = RequireTlv(parameters, 0x81);
        CombinationHolds(object, {}); // refuses a malformed one
        return Require(object.data.size() == object.size, sw::kWrongData);
    case ObjectKind::SecretKey:
        return SetSecretKey(object, RequireTlv(parameters, 0x82));
    case ObjectKind::RsaKey:
        object.key = rsa::Import(RequireTlv(parameters, 0x71), object.size);
        return;
    default:
        object.key = ec::Import(RequireTlv(parameters, 0xE1));
    }
}

void ChangeObject(File& object, ByteView parameters)
{
    switch (object.Kind()) {
    case ObjectKind::Biometric:
        return ChangeFingers(object, parameters);
    case ObjectKind::Pin:
        object.data = RequireTlv(parameters, 0x81);
        CheckPolicy(object, object.data);
        break;
    case ObjectKind::SecretKey:
        SetSecretKey(object, RequireTlv(parameters, 0x81));
        break;
    default:
        Refuse(sw::kConditionsNotSatisfied);
    }
    object.triesLeft = object.maxTries;
}

bool CombinationHolds(const File& composite, const std::set<uint16_t>& verified)
{
    std::vector<bool> stack;
    for (const Tlv& step : ParseTlvs(RequireTlv(composite.data, 0xE3))) {
        if (step.tag == kOperand) {
            Require(step.value.size() == 2, sw::kWrongData);
            stack.push_back(verified.contains(Cursor(step.value).U16()));
            continue;
        }
        Require((step.tag == kAnd || step.tag == kOr) && step.value.empty() && stack.size() >= 2, sw::kWrongData);
        const bool right = stack.back();
        stack.pop_back();
        const bool left = stack.back();
        stack.back() = step.tag == kAnd ? left && right : left || right;
    }
    Require(stack.size() == 1, sw::kWrongData);
    return stack.back();
}

Bytes DesEncrypt(ByteView key, ByteView data, ByteView iv)
{
    return Encrypt("des-ede3-cbc", TripleKey(key), iv, data);
}

Bytes DesDecrypt(ByteView key, ByteView data, ByteView iv)
{
    return Decrypt("des-ede3-cbc", TripleKey(key), iv, data);
}

} // namespace sim::quarn
