/*
 * Reads a client's wrapped secret out of its DER encoding and recovers it with a key-encryption
 * key. Decode walks the nested elements in their fixed order and fills the structure; Unwrap then
 * relies on the field lengths checked there. A wrong tag, length or MAC ends in kMalformed.
 */
#include "Extensions/ClientKeyTransport.h"

#include "Extensions/Der.h"
#include "Software/GostFunctions.h"
#include "Tools/ByteReader.h"
#include "Tools/Tlv.h"

namespace vk {
namespace {

constexpr CK_RV kMalformed = CKR_WRAPPED_KEY_INVALID;
constexpr size_t kUkmSize = 8;
constexpr TlvTag kTagContext0{TlvClass::Context, 0};
// Peers write this identifier as proper DER, which the value of a key's attribute is not.
constexpr ByteView kParamSetZ = "06 09 2A 85 03 07 01 02 05 01 01"_hex;

// The elements inside a constructed one, in their order.
class Members
{
public:
    explicit Members(Bytes contents) : m_Contents(std::move(contents)), m_Reader(m_Contents, kMalformed) {}
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;

    bool NextIs(TlvTag tag) const { return Next().tag == tag; }

    Bytes Take(TlvTag tag)
    {
        TlvNode node = Next();
        Require(node.tag == tag, kMalformed);
        m_Reader.Skip(node.encodedLength);
        return std::move(node.value);
    }

    Bytes TakeOctets(size_t size)
    {
        Bytes octets = Take(kTagOctetString);
        Require(octets.size() == size, kMalformed);
        return octets;
    }

private:
    // Peeks: a copy of the reader does the reading, so m_Reader stays put until Take has checked
    // the tag and skips the element.
    TlvNode Next() const { return DecodeTlv(ByteReader(m_Reader).ReadRest()); }

    // Must stay above m_Reader, which is constructed from it.
    const Bytes m_Contents;
    ByteReader m_Reader;
};

const Gost28147SBox& SBoxOf(ByteView paramSet)
{
    return Equal(paramSet, kParamSetZ) ? kGost28147ParamSetZ : GetGost28147ParamSet(CKM_GOST28147_ECB, paramSet).sBox;
}

} // namespace

// SEQUENCE { SEQUENCE { encryptedKey, mac }, [0] { paramSet, [0] ephemeralKey OPTIONAL, ukm } }
KeyTransport KeyTransport::Decode(ByteView encoding)
{
    KeyTransport transport;
    Members whole(Members(ToBytes(encoding)).Take(kTagSequence));

    Members key(whole.Take(kTagSequence));
    transport.encryptedKey = key.TakeOctets(Gost28147::kKeySize);
    transport.mac = key.TakeOctets(Gost28147Mac::kSize);

    Members parameters(whole.Take(kTagContext0));
    // Take yields the contents alone, while SBoxOf compares whole encodings, so tag and length are
    // put back. The table is kept by address and must outlive the structure.
    transport.sBox = &SBoxOf(EncodeTlv(kTagObjectIdentifier, false, parameters.Take(kTagObjectIdentifier)));
    if (parameters.NextIs(kTagContext0)) {
        // The context tag replaces the SEQUENCE tag that d2i_PUBKEY expects, so the same contents
        // get that tag again.
        const Bytes keyInfo = EncodeTlv(kTagSequence, true, parameters.Take(kTagContext0));
        transport.ephemeralKey = FromDer(d2i_PUBKEY, keyInfo, kMalformed);
    }
    transport.ukm = parameters.TakeOctets(kUkmSize);
    return transport;
}

Bytes KeyTransport::Unwrap(ByteView keyEncryptionKey) const
{
    const Bytes key = Gost28147::Diversify(*sBox, keyEncryptionKey, ukm);
    Bytes secret(encryptedKey.size());
    Gost28147Cipher(*sBox, key, Gost28147Mode::ECB, false, false, {}).Process(encryptedKey, secret);

    // The MAC covers the decrypted secret, so it can be checked only now; the secret is returned
    // only if it matches.
    Gost28147Mac expected(*sBox, key, ukm);
    expected.Update(secret);
    Require(EqualInConstantTime(expected.GetValue(), mac), kMalformed);
    return secret;
}

} // namespace vk
