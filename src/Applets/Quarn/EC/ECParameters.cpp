/*
 * Converts elliptic curves between DER and plain big-endian numbers, and ECDSA signatures between
 * a DER pair of integers and r || s. A curve given by name is looked up in a table and its numbers
 * come from OpenSSL, while an explicit one is read element by element. Both ways yield p, a and b
 * at the width of the field, so that an explicit curve can be matched with its name by comparing
 * bytes. Malformed explicit parameters and unknown names raise CKR_ATTRIBUTE_VALUE_INVALID.
 */
#include "Applets/Quarn/EC/ECParameters.h"

#include "Tools/Functions.h"
#include "Tools/Math.h"
#include "Tools/OpenSSLWrappers.h"
#include "Tools/Tlv.h"

namespace vk {

namespace {

struct NamedCurve
{
    int nid;
    size_t fieldBits;
    // A complete element, with tag and length, because it is compared with and returned as a whole
    // CKA_EC_PARAMS.
    ByteView oid;
};

// These two rows stand apart from the table because Prime256v1 and CorrectStoredEcParameters use
// them directly.
constexpr NamedCurve kPrime256v1{NID_X9_62_prime256v1, 256, "06 08 2A 86 48 CE 3D 03 01 07"_hex};
constexpr NamedCurve kSecp192k1{NID_secp192k1, 192, "06 05 2B 81 04 00 1F"_hex};

// The field size of a row must be that of its curve, since LoadCurve takes its widths from it. If
// it is a byte too small, ToFixedBytes fails; if too large, the extra zeros keep an explicit curve
// from matching.
constexpr NamedCurve kNamedCurveTable[] = {
    {NID_X9_62_prime192v1, 192, "06 08 2A 86 48 CE 3D 03 01 01"_hex},
    {NID_X9_62_prime192v2, 192, "06 08 2A 86 48 CE 3D 03 01 02"_hex},
    {NID_X9_62_prime192v3, 192, "06 08 2A 86 48 CE 3D 03 01 03"_hex},
    {NID_X9_62_prime239v1, 239, "06 08 2A 86 48 CE 3D 03 01 04"_hex},
    {NID_X9_62_prime239v2, 239, "06 08 2A 86 48 CE 3D 03 01 05"_hex},
    {NID_X9_62_prime239v3, 239, "06 08 2A 86 48 CE 3D 03 01 06"_hex},
    kPrime256v1,
    kSecp192k1,
    {NID_secp224k1, 224, "06 05 2B 81 04 00 20"_hex},
    {NID_secp224r1, 224, "06 05 2B 81 04 00 21"_hex},
    {NID_secp256k1, 256, "06 05 2B 81 04 00 0A"_hex},
    {NID_secp384r1, 384, "06 05 2B 81 04 00 22"_hex},
    {NID_secp521r1, 521, "06 05 2B 81 04 00 23"_hex},
};

constexpr ByteView kStoredSecp192k1 = "06 05 2B 81 04 00 19"_hex;
// Only the content, without tag and length, since that is what DerReader::Read returns.
constexpr ByteView kPrimeField = "2A 86 48 CE 3D 01 01"_hex;

// Pads with zeros on the left. A number that needs more than `size` bytes makes BN_bn2binpad
// return -1, so it raises an error and is not cut short.
Bytes ToFixedBytes(const BIGNUM* number, size_t size)
{
    Bytes bytes(size);
    Require(BN_bn2binpad(number, bytes.data(), static_cast<int>(size)) >= 0, CKR_FUNCTION_FAILED);
    return bytes;
}

ECParameters LoadCurve(const NamedCurve& row)
{
    const OpenSSLWrapper group(EC_GROUP_new_by_curve_name(row.nid));
    const BigNumber p, a, b, x, y;
    Require(EC_GROUP_get_curve(group.Get(), p.Get(), a.Get(), b.Get(), nullptr) &&
                EC_POINT_get_affine_coordinates(group.Get(), EC_GROUP_get0_generator(group.Get()), x.Get(), y.Get(),
                                                nullptr),
            CKR_FUNCTION_FAILED);
    const BIGNUM* order = EC_GROUP_get0_order(group.Get());

    ECParameters curve;
    curve.m_FieldBits = row.fieldBits;
    const size_t size = curve.GetFieldSize();
    curve.m_Prime = ToFixedBytes(p.Get(), size);
    curve.m_A = ToFixedBytes(a.Get(), size);
    curve.m_B = ToFixedBytes(b.Get(), size);
    curve.m_BasePoint = Concat({"04"_hex, ToFixedBytes(x.Get(), size), ToFixedBytes(y.Get(), size)});
    // The order keeps its own length, which can exceed that of the field: for secp224k1 it takes
    // 29 bytes and the field 28.
    curve.m_Order = ToFixedBytes(order, BN_num_bytes(order));
    return curve;
}

// The field size in bits is left out because an explicit curve has it rounded up to whole bytes:
// secp521r1 would give 528 there and 521 in the table. The cofactor is not compared either.
bool IsSameCurve(const ECParameters& left, const ECParameters& right)
{
    return left.m_Prime == right.m_Prime && left.m_A == right.m_A && left.m_B == right.m_B &&
           left.m_BasePoint == right.m_BasePoint && left.m_Order == right.m_Order;
}

void RequireValid(bool condition, SourcePosition where = SourcePosition::Current())
{
    Require(condition, CKR_ATTRIBUTE_VALUE_INVALID, where);
}

// Walks the elements of a constructed value.
class DerReader
{
public:
    explicit DerReader(Bytes content) : m_Content(std::move(content)) {}

    bool AtEnd() const { return m_Position == m_Content.size(); }

    Bytes Read(TlvTag tag)
    {
        TlvNode node;
        try {
            node = DecodeTlv(ByteView(m_Content).subspan(m_Position));
        } catch (const Error&) {
            Raise(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        RequireValid(node.tag == tag);
        // The position moves only past an element with the expected tag, so successive calls must
        // follow the order of the encoding.
        m_Position += node.encodedLength;
        return std::move(node.value);
    }

    // Without its sign byte, and padded to `size`.
    Bytes ReadInteger(size_t size = 0)
    {
        Bytes number = Read(kTagInteger);
        // With a `size` of 32, a 33-byte number loses its leading zero, and a 32-byte one that
        // begins with zero stays whole. With the default of 0, one leading zero goes whatever the
        // length, so the number zero ends up empty and is refused. A number that is still too long
        // is returned as it is.
        if (number.size() > size && number.front() == 0)
            number.erase(number.begin());
        RequireValid(!number.empty());
        if (number.size() < size)
            NormalizeLength(size, number);
        return number;
    }

private:
    Bytes m_Content;
    size_t m_Position = 0;
};

// Works in place and needs the field size, a, b and p to be set already. For a 32-byte field, the
// compressed forms 02 and 03 have 33 bytes and are expanded to 65. The forms 06 and 07 already
// hold both coordinates, so they pass with the length of an uncompressed point.
void UncompressBasePoint(ECParameters& curve)
{
    const size_t size = curve.GetFieldSize();
    RequireValid(curve.m_BasePoint.size() >= 2);
    const uint8_t form = curve.m_BasePoint.front();
    if (form == 0x02 || form == 0x03) {
        RequireValid(curve.m_BasePoint.size() == size + 1);
        curve.m_BasePoint = BnDecompressPoint(curve.m_A, curve.m_B, curve.m_Prime, curve.m_BasePoint);
    } else {
        RequireValid(form == 0x04 || form == 0x06 || form == 0x07);
    }
    RequireValid(curve.m_BasePoint.size() == 2 * size + 1);
}

// A SpecifiedECDomain of SEC 1.
ECParameters ParseExplicitCurve(DerReader domain)
{
    ECParameters curve;
    RequireValid(Equal(domain.Read(kTagInteger), "01"_hex));

    DerReader field(domain.Read(kTagSequence));
    RequireValid(Equal(field.Read(kTagObjectIdentifier), kPrimeField));
    curve.m_Prime = field.ReadInteger();

    // Whatever follows b, such as the optional seed, is left unread.
    DerReader coefficients(domain.Read(kTagSequence));
    curve.m_A = coefficients.Read(kTagOctetString);
    curve.m_B = coefficients.Read(kTagOctetString);

    curve.m_BasePoint = domain.Read(kTagOctetString);
    curve.m_Order = domain.ReadInteger();
    // The cofactor is optional, and without it the default of 1 stays. It must fit in one byte,
    // the form in which AppendDomainParameters passes it on.
    if (!domain.AtEnd()) {
        const Bytes cofactor = domain.Read(kTagInteger);
        RequireValid(cofactor.size() == 1);
        curve.m_Cofactor = cofactor.front();
    }

    // The length of a sets the field size, and b and p must agree with it. The order may be one
    // byte longer, as it is for secp224k1.
    const size_t size = curve.m_A.size();
    RequireValid(curve.m_B.size() == size && curve.m_Prime.size() == size);
    RequireValid(curve.m_Order.size() == size || curve.m_Order.size() == size + 1);
    curve.m_FieldBits = 8 * size;
    // This comes after the field size is set, because the expected length of the point is worked
    // out from it.
    UncompressBasePoint(curve);
    return curve;
}

} // namespace

ECParameters ECParameters::Prime256v1()
{
    return LoadCurve(kPrime256v1);
}

ECParameters ParseEcParameters(ByteView der)
{
    RequireValid(!der.empty());
    TlvNode top = DecodeTlv(der);
    if (top.tag == kTagSequence)
        return ParseExplicitCurve(DerReader(std::move(top.value)));

    // Encoding the element again gives tag, length and value in one piece, the form that the table
    // holds.
    const Bytes name = EncodeTlv(top.tag, false, top.value);
    for (const NamedCurve& row : kNamedCurveTable) {
        if (Equal(row.oid, name))
            return LoadCurve(row);
    }
    Raise(CKR_ATTRIBUTE_VALUE_INVALID);
}

Bytes EncodeNamedCurve(const ECParameters& curve)
{
    for (const NamedCurve& row : kNamedCurveTable) {
        // Comparing sizes first avoids loading curves that cannot match. For secp521r1, (521 + 7)
        // / 8 gives 66 bytes. Several rows share a size, so the numbers themselves decide.
        if ((row.fieldBits + 7) / 8 == curve.m_Prime.size() && IsSameCurve(LoadCurve(row), curve))
            return ToBytes(row.oid);
    }
    return {};
}

Bytes CorrectStoredEcParameters(ByteView der)
{
    return ToBytes(Equal(der, kStoredSecp192k1) ? kSecp192k1.oid : der);
}

void AppendDomainParameters(TlvObject& object, const ECParameters& curve)
{
    constexpr uint8_t kTagA = 0x90, kTagB = 0x91, kTagPrime = 0x92, kTagBasePoint = 0x93, kTagCofactor = 0x94,
                      kTagOrder = 0x95;
    AppendTlv(object, kTagA, curve.m_A);
    AppendTlv(object, kTagB, curve.m_B);
    AppendTlv(object, kTagPrime, curve.m_Prime);
    AppendTlv(object, kTagBasePoint, curve.m_BasePoint);
    AppendTlvByte(object, kTagCofactor, curve.m_Cofactor);
    AppendTlv(object, kTagOrder, curve.m_Order);
}

// If an integer is longer than `halfSize` even without its sign byte, the result exceeds two
// halves, and PSOSignature::DoSignFinal refuses it.
Bytes EcSignatureFromDer(ByteView der, size_t halfSize)
{
    DerReader pair(DecodeTlv(der).value);
    const Bytes r = pair.ReadInteger(halfSize);
    const Bytes s = pair.ReadInteger(halfSize);
    return Concat({r, s});
}

Bytes EcSignatureToDer(ByteView signature)
{
    // r and s are the two equal halves, so an empty signature or one of odd length cannot be
    // split.
    if (signature.empty() || signature.size() % 2 != 0) {
        Log("%s: Incorrect signature size: %d\n", signature.size());
        Raise(CKR_SIGNATURE_LEN_RANGE);
    }
    return EncodeIntegerPair(signature);
}

} // namespace vk
