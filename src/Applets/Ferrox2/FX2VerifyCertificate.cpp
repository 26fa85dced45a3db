/*
 * Checks a certificate on the card and hands the key inside it to a callback. The constructor
 * resolves the issuer key to a card key number, updates collect the DER bytes, and the final
 * verify call parses them, stores them in a temporary card file and runs the card's check with
 * that number. OpenSSL is used just for the key's algorithm and parameters; the key value is read
 * from the card after its check. The callback runs last, so an error in an earlier step means it
 * is not called.
 */
#include "Applets/Ferrox2/FX2VerifyCertificate.h"

#include "Software/OpenSSLCall.h"
#include "Tools/OpenSSLWrappers.h"
#include "Tools/Tlv.h"

#include <climits>

namespace vk::FX2 {
namespace {

uint8_t IssuerKeyNumber(const ObjectPtr& issuerKey)
{
    Require(issuerKey->HasAttributeLong(CKA_CLASS, CKO_PUBLIC_KEY), CKR_KEY_TYPE_INCONSISTENT);
    const KeyReference key = AsTokenKey(issuerKey).GetKey();
    // The virtual key object exists from the start, so its kind alone does not show that a key is
    // behind it.
    if (key.kind == Kind::VirtualCertificatePublicKey)
        Require(issuerKey->HasAttributeBool(CKA_VK_KEY_LOADED, true), CKR_KEY_TYPE_INCONSISTENT);
    return key.number;
}

OpenSSLWrapper<X509> ParseCertificate(ByteView der)
{
    // BIO_new_mem_buf takes an int length and treats a negative one as a request for strlen, so
    // the size must fit before the cast.
    Require(!der.empty() && der.size() <= INT_MAX, CKR_ATTRIBUTE_VALUE_INVALID);
    // The BIO reads der in place without copying it, so der has to outlive the parsing.
    const OpenSSLWrapper input(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    const OpenSSLErrorScope errors;
    X509* certificate = d2i_X509_bio(input.Get(), nullptr);
    if (!certificate) {
        Log("%s: d2i_X509_bio is null (%s)\n", OpenSSLErrorText());
        Raise(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    return OpenSSLWrapper(certificate);
}

// The element at the front of `rest`, which must be one of `accepted`.
Bytes TakeOid(ByteView& rest, std::span<const OID::Entry> accepted)
{
    // Compares whole encoded entries with the front of rest and, on a match, moves rest past the
    // entry, so the next call starts at the following element.
    for (const OID::Entry oid : accepted) {
        if (rest.size() >= oid.size() && Equal(rest.first(oid.size()), oid)) {
            rest = rest.subspan(oid.size());
            return ToBytes(oid);
        }
    }
    Raise(CKR_DATA_INVALID);
}

// Turns any decoding Error into CKR_DATA_INVALID, so callers see one code for bad parameters.
Bytes SequenceContents(const ASN1_STRING* sequence)
{
    try {
        return DecodeTlv({ASN1_STRING_get0_data(sequence), static_cast<size_t>(ASN1_STRING_length(sequence))}).value;
    } catch (const Error&) {
        Raise(CKR_DATA_INVALID);
    }
}

// All but the value, which the card supplies.
CertificateKey ParseCertificateKey(ByteView der)
{
    const OpenSSLWrapper<X509> certificate = ParseCertificate(der);
    X509_ALGOR* identifier = nullptr;
    // The identifier, and the pointers taken from it below, belong to certificate and must not be
    // freed here or used after it.
    X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &identifier, X509_get_X509_PUBKEY(certificate.Get()));
    Require(identifier, CKR_DATA_INVALID);

    const ASN1_OBJECT* algorithm = nullptr;
    int parameterType = V_ASN1_UNDEF;
    const void* parameter = nullptr;
    X509_ALGOR_get0(&algorithm, &parameterType, &parameter, identifier);
    const int nid = OBJ_obj2nid(algorithm);
    Require(nid == NID_id_GostR3410_2001 || nid == NID_id_GostR3410_2012_256, CKR_DATA_INVALID);
    Require(parameterType == V_ASN1_SEQUENCE && parameter, CKR_DATA_INVALID);

    const Bytes parameters = SequenceContents(static_cast<const ASN1_STRING*>(parameter));
    ByteView rest = parameters;
    // Braced initialisers run in order, so the curve is taken from rest before the digest
    // parameters; swapping the two fields would break the parse.
    return {
        .type = CKK_GOSTR3410,
        .value = {},
        .curve = TakeOid(rest, kCurves),
        .digestParameters = TakeOid(rest, kDigestParameters),
    };
}

} // namespace

VerifyCertificate::VerifyCertificate(std::shared_ptr<Apdu> apdu, const ObjectPtr& issuerKey, Action action)
    : m_pAPDU(std::move(apdu)), m_IssuerKeyNumber(IssuerKeyNumber(issuerKey)), m_Action(std::move(action))
{
}

void VerifyCertificate::DoUpdate(ByteView data)
{
    Append(m_Certificate, data);
}

size_t VerifyCertificate::DoSignFinal(MutableByteView /*out*/)
{
    Raise(CKR_FUNCTION_NOT_SUPPORTED);
}

void VerifyCertificate::DoVerifyFinal(ByteView /*signature*/)
{
    // Parsing comes before any card traffic, so a malformed certificate or an unsupported
    // algorithm fails without a file being created.
    CertificateKey key = ParseCertificateKey(m_Certificate);
    m_pAPDU->Step([&] {
        Apdu::TemporaryFile file(*m_pAPDU);
        const uint16_t fileId = m_pAPDU->FindFreeFileId();
        const AppletObjectID path = Apdu::MakeObjectPath(fileId);
        m_pAPDU->StoreFile(fileId, Apdu::kPublicAccess, m_Certificate);
        // The guard is told the path once StoreFile has succeeded; until then there is no file of
        // ours for it to know about.
        file.SetPath(path);

        m_pAPDU->SelectPath(path.GetBytes());
        // Works on the file selected just above, with the issuer's key number. The public key must
        // be read after it, as kCertificateKey refers to the key this step yields.
        m_pAPDU->FileAction(m_IssuerKeyNumber);
        key.value = m_pAPDU->ReadPublicKey(kCertificateKey);
        m_Action(key);
    });
}

} // namespace vk::FX2
