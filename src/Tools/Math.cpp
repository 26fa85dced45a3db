/*
 * Runs modular and curve arithmetic through OpenSSL for callers that hold plain bytes: inputs
 * become BigNumber objects, BN calls compute on them, and ToBytes or a padded export brings the
 * result back. Power reports failure as an empty optional, which BnModExp hands on and
 * BnModExpPair turns into an error. The other calculations pass each OpenSSL result to Succeed,
 * which throws.
 */
#include "Tools/Math.h"

#include "Tools/ByteReader.h"
#include "Tools/OpenSSLWrappers.h"

namespace vk {
namespace {

constexpr uint8_t kUncompressedPoint = 0x04;

// A template because OpenSSL signals failure as the int 0 or as a null pointer, as BN_mod_sqrt and
// BN_mod_inverse do. A call that fails with -1 must be compared first, since -1 would pass here.
template <class Result>
void Succeed(Result result)
{
    if (!result)
        throw Error(CKR_FUNCTION_FAILED);
}

// Asks OpenSSL for the algorithms whose timing does not depend on the number.
BigNumber Secret(ByteView bytes)
{
    BigNumber number(bytes);
    BN_set_flags(number.Get(), BN_FLG_CONSTTIME);
    return number;
}

// A power of zero is a present but empty value, so test the optional and not the size of its
// bytes.
std::optional<Bytes> Power(const BigNumber& base, const BigNumber& exponent, const BigNumber& modulus, BN_CTX* context)
{
    const OpenSSLErrorScope errors;
    const BigNumber power;
    if (!BN_mod_exp(power.Get(), base.Get(), exponent.Get(), modulus.Get(), context))
        return std::nullopt;
    return power.ToBytes();
}

} // namespace

// The modulus comes second here but last in BnModExp, and the compiler cannot tell the views
// apart.
std::pair<Bytes, Bytes> BnModExpPair(ByteView a, ByteView modulus, ByteView b, ByteView exponent)
{
    const OpenSSLWrapper context(BN_CTX_new());
    const BigNumber m(modulus);
    // OpenSSL has no constant-time algorithm for an even modulus, and no key agreement uses one.
    const BigNumber e = BN_is_odd(m.Get()) ? Secret(exponent) : BigNumber(exponent);

    std::optional<Bytes> first = Power(BigNumber(a), e, m, context.Get());
    std::optional<Bytes> second = Power(BigNumber(b), e, m, context.Get());
    Require(first && second, CKR_FUNCTION_FAILED);
    return {std::move(*first), std::move(*second)};
}

std::optional<Bytes> BnModExp(ByteView a, ByteView exponent, ByteView modulus)
{
    const OpenSSLWrapper context(BN_CTX_new());
    return Power(BigNumber(a), BigNumber(exponent), BigNumber(modulus), context.Get());
}

// With p = 23, a = b = 1 and the point 03 03, the square is (9 + 1) * 3 + 1 = 31, that is 8 mod
// 23. Its roots are 10 and 13; prefix 03 wants the odd one, so the result is 04 03 0D.
Bytes BnDecompressPoint(ByteView a, ByteView b, ByteView p, ByteView point)
{
    ByteReader reader(point, CKR_FUNCTION_FAILED);
    const bool odd = reader.ReadByte() & 1;
    const ByteView xBytes = reader.ReadRest();

    const OpenSSLErrorScope errors;
    const OpenSSLWrapper context(BN_CTX_new());
    const BigNumber x(xBytes), prime(p), square, y;
    // y^2 = (x^2 + a) * x + b
    Succeed(BN_mod_sqr(square.Get(), x.Get(), prime.Get(), context.Get()));
    Succeed(BN_mod_add(square.Get(), square.Get(), BigNumber(a).Get(), prime.Get(), context.Get()));
    Succeed(BN_mod_mul(square.Get(), square.Get(), x.Get(), prime.Get(), context.Get()));
    Succeed(BN_mod_add(square.Get(), square.Get(), BigNumber(b).Get(), prime.Get(), context.Get()));
    Succeed(BN_mod_sqrt(y.Get(), square.Get(), prime.Get(), context.Get()));

    const auto hasWantedParity = [&] { return (BN_is_odd(y.Get()) != 0) == odd; };
    // The other root is p - y, of opposite parity because p is odd. Zero has no second root, so a
    // zero Y with an odd prefix fails.
    if (!hasWantedParity())
        Succeed(!BN_is_zero(y.Get()) && BN_usub(y.Get(), prime.Get(), y.Get()) && hasWantedParity());

    // Y is padded with leading zeros to the width of X, which keeps both halves equal. A Y that
    // does not fit makes BN_bn2binpad return -1.
    Bytes yBytes(xBytes.size());
    Succeed(BN_bn2binpad(y.Get(), yBytes.data(), static_cast<int>(yBytes.size())) >= 0);
    return Concat({std::array{kUncompressedPoint}, xBytes, yBytes});
}

Bytes BnModInverse(ByteView a, ByteView modulus)
{
    const OpenSSLErrorScope errors;
    const OpenSSLWrapper context(BN_CTX_new());
    const BigNumber inverse;
    // Fails when the two numbers share a factor: 3 mod 7 gives 5, but 2 mod 4 has no inverse. The
    // returned pointer is `inverse` itself, so there is nothing more to free.
    Succeed(BN_mod_inverse(inverse.Get(), Secret(a).Get(), Secret(modulus).Get(), context.Get()));
    return inverse.ToBytes();
}

Bytes BnMod(ByteView a, ByteView modulus)
{
    const OpenSSLErrorScope errors;
    const OpenSSLWrapper context(BN_CTX_new());
    const BigNumber remainder;
    // Only the remainder is wanted, hence the null quotient. A zero modulus fails, and an exact
    // multiple gives no bytes.
    Succeed(BN_div(nullptr, remainder.Get(), Secret(a).Get(), Secret(modulus).Get(), context.Get()));
    return remainder.ToBytes();
}

Bytes BnSub(ByteView a, ByteView b)
{
    const BigNumber difference;
    // BN_sub gives a signed number and ToBytes drops the sign: 3 - 5 and 5 - 3 both give 02.
    Succeed(BN_sub(difference.Get(), BigNumber(a).Get(), BigNumber(b).Get()));
    return difference.ToBytes();
}

} // namespace vk
