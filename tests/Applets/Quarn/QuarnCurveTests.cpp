/*
 * Checks the conversion of EC domain parameters and ECDSA signatures against OpenSSL as the
 * reference encoder. EncodeCurve produces the DER given to the parser, and the name that comes
 * back must equal OpenSSL's own named form. Hand-written DER covers the refusals, where the exact
 * return code matters. The signature test goes both ways between raw r and s halves and DER.
 */
#include "Applets/Quarn/EC/ECParameters.h"
#include "Support/Expect.h"
#include "Support/Hex.h"
#include "Tools/OpenSSLWrappers.h"
#include "Tools/Tlv.h"

namespace vk::test {
namespace {

// The point form shows only in the explicit encoding, which carries the base point; a named curve
// is just an object identifier.
Bytes EncodeCurve(int nid, int form, point_conversion_form_t point = POINT_CONVERSION_UNCOMPRESSED)
{
    const OpenSSLWrapper group(EC_GROUP_new_by_curve_name(nid));
    EC_GROUP_set_asn1_flag(group.Get(), form);
    EC_GROUP_set_point_conversion_form(group.Get(), point);
    Bytes der(i2d_ECPKParameters(group.Get(), nullptr));
    // i2d moves the pointer it is given past what it wrote, so it gets a copy.
    uint8_t* end = der.data();
    i2d_ECPKParameters(group.Get(), &end);
    return der;
}

TEST(QuarnCurves, NamedAndExplicitFormsAgreeWithOpenSSL)
{
    for (const int nid : {NID_X9_62_prime192v1, NID_X9_62_prime192v2, NID_X9_62_prime192v3, NID_X9_62_prime239v1,
                          NID_X9_62_prime239v2, NID_X9_62_prime239v3, NID_X9_62_prime256v1, NID_secp192k1,
                          NID_secp224k1, NID_secp224r1, NID_secp256k1, NID_secp384r1, NID_secp521r1}) {
        SCOPED_TRACE(OBJ_nid2sn(nid));
        const Bytes name = EncodeCurve(nid, OPENSSL_EC_NAMED_CURVE);
        const ECParameters named = ParseEcParameters(name);
        const OpenSSLWrapper group(EC_GROUP_new_by_curve_name(nid));
        EXPECT_EQ(named.m_FieldBits, static_cast<size_t>(EC_GROUP_get_degree(group.Get())));
        EXPECT_EQ(EncodeNamedCurve(named), name);
        for (const auto point : {POINT_CONVERSION_UNCOMPRESSED, POINT_CONVERSION_COMPRESSED})
            EXPECT_EQ(EncodeNamedCurve(ParseEcParameters(EncodeCurve(nid, OPENSSL_EC_EXPLICIT_CURVE, point))), name);
    }
    // An explicit curve without a known name still parses; the missing name comes back as empty
    // bytes, not as an error.
    EXPECT_EQ(EncodeNamedCurve(ParseEcParameters(EncodeCurve(NID_brainpoolP256r1, OPENSSL_EC_EXPLICIT_CURVE))),
              Bytes());
}

TEST(QuarnCurves, TheOldNameOfSecp192k1HoldsOnlyForStoredObjects)
{
    const Bytes old = Hex("06052B81040019");
    EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, ParseEcParameters(old));
    EXPECT_EQ(CorrectStoredEcParameters(old), EncodeCurve(NID_secp192k1, OPENSSL_EC_NAMED_CURVE));
}

TEST(QuarnCurves, ExplicitParametersAreChecked)
{
    // Version, field, coefficients, base point and order of a curve over one byte.
    const std::vector<Bytes> valid{Hex("020101"), Hex("300C 06072A8648CE3D0101 020117"), Hex("3006 040101 040102"),
                                   Hex("0403 04030A"), Hex("02011C")};
    // Index 5 grows the list to six elements and so adds the optional cofactor.
    const auto with = [&](size_t index, const char* element) {
        std::vector<Bytes> elements = valid;
        elements.resize(std::max(elements.size(), index + 1));
        elements[index] = Hex(element);
        return EncodeSequence(elements);
    };

    TlvObject onCard;
    AppendDomainParameters(onCard, ParseEcParameters(EncodeSequence(valid)));
    // The DER wrapping goes but the value bytes stay: the order 02011C becomes 95011C.
    EXPECT_EQ(onCard.content, Hex("900101 910102 920117 930304030A 940101 95011C"));
    EXPECT_EQ(ParseEcParameters(with(5, "020104")).m_Cofactor, 4);

    for (const Bytes& der :
         {with(0, "020102"), with(1, "300C 06072A8648CE3D0102 020117"), with(1, "300D 06072A8648CE3D0101 02020117"),
          with(2, "3005 040101 0400"), with(3, "0400"), with(3, "0403 05030A"), with(3, "0403 02030A"),
          with(3, "0402 0403"), with(4, ""), with(4, "020100"), with(4, "0203 01021C"), with(4, "0205 1C"),
          with(5, "02020100"), Hex("0500"), Hex("06032A0304"), Bytes()})
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, ParseEcParameters(der)) << ToHex(der);
    // An identifier claiming eight bytes but holding two gets a different code from 0205 1C above,
    // which is cut short inside a sequence.
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, ParseEcParameters(Hex("0608 2A86")));
}

TEST(QuarnCurves, SignaturesAreEncodedAsOpenSSLEncodesThem)
{
    // With 66-byte halves the DER content passes 127 bytes, so the sequence length itself takes
    // two bytes.
    for (const size_t half : {32, 66}) {
        // DER integers are signed and minimal: 80 gains a leading 00, 007F loses its zero and 0080
        // keeps exactly one.
        for (const char* start : {"800102", "7F0102", "007F02", "008002", "000001"}) {
            const Bytes r = Concat({Hex(start), Counting(half - 3)});
            const Bytes s = Counting(half, 1);
            const OpenSSLWrapper pair(ECDSA_SIG_new());
            // set0 takes ownership of both numbers, so they must be released here or they would be
            // freed twice.
            ECDSA_SIG_set0(pair.Get(), BigNumber(r).Release(), BigNumber(s).Release());
            Bytes der(i2d_ECDSA_SIG(pair.Get(), nullptr));
            uint8_t* end = der.data();
            i2d_ECDSA_SIG(pair.Get(), &end);

            EXPECT_EQ(EcSignatureToDer(Concat({r, s})), der);
            // DER has dropped the leading zeros, so half is needed to pad r and s back to full
            // width.
            EXPECT_EQ(EcSignatureFromDer(der, half), Concat({r, s}));
        }
    }
    EXPECT_EQ(EcSignatureToDer(Bytes(64)), Hex("3006 020100 020100"));
    EXPECT_FAILS(CKR_SIGNATURE_LEN_RANGE, EcSignatureToDer(Bytes(63)));
    EXPECT_FAILS(CKR_SIGNATURE_LEN_RANGE, EcSignatureToDer({}));
    for (const char* der : {"3003 020101", "3005 0200 020101", "3006 040101 020101"})
        EXPECT_FAILS(CKR_ATTRIBUTE_VALUE_INVALID, EcSignatureFromDer(Hex(der), 32)) << der;
}

} // namespace
} // namespace vk::test
