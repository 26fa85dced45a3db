#include "sim/Crypto.h"
#include "sim/Quarn/Keys.h"

#include <openssl/err.h>

namespace sim::quarn::ec {
namespace {

constexpr uint8_t kA = 0x90;
constexpr uint8_t kB = 0x91;
constexpr uint8_t kPrime = 0x92;
constexpr uint8_t kBase = 0x93;
constexpr uint8_t kCofactor = 0x94;
constexpr uint8_t kOrder = 0x95;
constexpr uint8_t kPrivateValue = 0x96;
constexpr uint8_t kPoint = 0x97;

constexpr size_t kLargestField = 66;
constexpr size_t kLongestHash = 128;

constexpr std::pair<uint8_t, uint8_t> kPublicTags[] = {{kPrime, 0x81}, {kA, 0x82},     {kB, 0x83},       {kBase, 0x84},
                                                       {kOrder, 0x85}, {kPoint, 0x86}, {kCofactor, 0x87}};

using EcKey = Owned<EC_KEY, EC_KEY_free>;

// For a call whose failure is the fault of the command's data.
void Accept(bool succeeded)
{
    if (!succeeded) {
        ERR_clear_error();
        Refuse(sw::kWrongData);
    }
}

class Curve
{
public:
    explicit Curve(const KeyParts& key) : m_Size(Part(key, kPrime).size())
    {
        const auto number = [&](uint8_t tag) { return ToBigNum(Part(key, tag)); };
        m_Group.reset(EC_GROUP_new_curve_GFp(number(kPrime).get(), number(kA).get(), number(kB).get(), nullptr));
        Accept(m_Group != nullptr);
        Accept(EC_GROUP_set_generator(m_Group.get(), Decode(Part(key, kBase)).get(), number(kOrder).get(),
                                      number(kCofactor).get()) == 1);
    }

    // Uncompressed points on the curve only.
    EcPoint Decode(ByteView bytes) const
    {
        EcPoint point(Check(EC_POINT_new(m_Group.get())));
        Accept(bytes.size() == 2 * m_Size + 1 &&
               EC_POINT_oct2point(m_Group.get(), point.get(), bytes.data(), bytes.size(), nullptr) == 1);
        return point;
    }

    Bytes Multiply(ByteView factor, ByteView point) const
    {
        const BigNum number = ToBigNum(factor);
        Accept(!BN_is_zero(number.get()) && BN_cmp(number.get(), Order()) < 0);
        const EcPoint product(Check(EC_POINT_new(m_Group.get())));
        Check(EC_POINT_mul(m_Group.get(), product.get(), nullptr, Decode(point).get(), number.get(), nullptr));
        Bytes bytes(2 * m_Size + 1);
        Accept(EC_POINT_point2oct(m_Group.get(), product.get(), POINT_CONVERSION_UNCOMPRESSED, bytes.data(),
                                  bytes.size(), nullptr) == bytes.size());
        return bytes;
    }

    EcKey NewKey() const
    {
        EcKey key(Check(EC_KEY_new()));
        Check(EC_KEY_set_group(key.get(), m_Group.get()));
        return key;
    }

    const BIGNUM* Order() const { return EC_GROUP_get0_order(m_Group.get()); }

private:
    size_t m_Size;
    EcGroup m_Group;
};

int HashLength(ByteView hash)
{
    Require(!hash.empty() && hash.size() <= kLongestHash, sw::kWrongLength);
    return static_cast<int>(hash.size());
}

} // namespace

KeyParts Import(ByteView objects)
{
    KeyParts key = ParseKeyParts(objects, kPoint);
    for (uint8_t tag = kA; tag <= kOrder; ++tag)
        Accept(key.contains(tag));
    const size_t size = key[kPrime].size();
    Accept(size <= kLargestField && key[kA].size() == size && key[kB].size() == size && key[kCofactor].size() == 1 &&
           key[kCofactor].front() != 0);
    const Curve curve(key);
    if (key.contains(kPrivateValue))
        key[kPoint] = curve.Multiply(key[kPrivateValue], key[kBase]);
    else if (key.contains(kPoint))
        curve.Decode(key[kPoint]);
    return key;
}

KeyParts Generate(KeyParts curve)
{
    const Curve group(curve);
    const BigNum value(Check(BN_new()));
    Check(BN_rand_range(value.get(), group.Order()));
    curve[kPrivateValue] = FromBigNum(value.get(), Part(curve, kOrder).size());
    curve[kPoint] = group.Multiply(curve[kPrivateValue], curve[kBase]);
    return curve;
}

Bytes PublicKey(const KeyParts& key)
{
    Bytes content;
    for (const auto& [part, tag] : kPublicTags)
        if (key.contains(part))
            Append(content, EncodeTlv(tag, key.at(part)));
    return EncodeTlv(0x7F49, content);
}

Bytes Sign(const KeyParts& key, ByteView hash)
{
    const EcKey signer = Curve(key).NewKey();
    Check(EC_KEY_set_private_key(signer.get(), ToBigNum(Part(key, kPrivateValue)).get()));
    Bytes signature(static_cast<size_t>(ECDSA_size(signer.get())));
    unsigned size = 0;
    Check(ECDSA_sign(0, hash.data(), HashLength(hash), signature.data(), &size, signer.get()));
    signature.resize(size);
    return signature;
}

bool Verify(const KeyParts& key, ByteView hash, ByteView signature)
{
    const Curve curve(key);
    const EcKey verifier = curve.NewKey();
    Check(EC_KEY_set_public_key(verifier.get(), curve.Decode(Point(key)).get()));
    const int result = ECDSA_verify(0, hash.data(), HashLength(hash), signature.data(),
                                    static_cast<int>(signature.size()), verifier.get());
    if (result != 1)
        ERR_clear_error();
    return result == 1;
}

Bytes Agree(const KeyParts& key, ByteView otherPoint)
{
    const Bytes shared = Curve(key).Multiply(Part(key, kPrivateValue), otherPoint);
    return Copy(ByteView(shared).subspan(1, shared.size() / 2));
}

const Bytes& Point(const KeyParts& key)
{
    return Part(key, kPoint);
}

size_t FieldSize(const KeyParts& key)
{
    return Part(key, kPrime).size();
}

} // namespace sim::quarn::ec
