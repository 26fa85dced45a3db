// The mechanisms and content types that a CMS signature can name.
#include "CMS/CMSSignature.h"

#include "Tools/Error.h"

#include <algorithm>
#include <string>

namespace vk {
namespace {

using enum CmsSigningForm;

// RFC 3370 and RFC 5754 give the RSA algorithms a NULL parameter, and the others none.
constexpr CmsSignatureAlgorithm kSignatureAlgorithms[] = {
    {CKM_RSA_PKCS, "06 09 2A 86 48 86 F7 0D 01 01 01"_hex, DigestInfo, true},
    {CKM_SHA1_RSA_PKCS, "06 09 2A 86 48 86 F7 0D 01 01 05"_hex, Message, true},
    {CKM_SHA256_RSA_PKCS, "06 09 2A 86 48 86 F7 0D 01 01 0B"_hex, Message, true},
    {CKM_SHA384_RSA_PKCS, "06 09 2A 86 48 86 F7 0D 01 01 0C"_hex, Message, true},
    {CKM_SHA512_RSA_PKCS, "06 09 2A 86 48 86 F7 0D 01 01 0D"_hex, Message, true},
    {CKM_ECDSA_SHA1, "06 07 2A 86 48 CE 3D 04 01"_hex, MessageToPlainPair, false},
    {CKM_GOSTR3410, "06 06 2A 85 03 02 02 03"_hex, Digest, false},
    {CKM_GOSTR3410_WITH_GOSTR3411, "06 06 2A 85 03 02 02 03"_hex, Message, false},
};

struct DigestAlgorithm
{
    CK_MECHANISM_TYPE mechanism;
    ByteView oid;
};

constexpr DigestAlgorithm kDigestAlgorithms[] = {
    {CKM_SHA_1, "06 05 2B 0E 03 02 1A"_hex},
    {CKM_SHA256, "06 09 60 86 48 01 65 03 04 02 01"_hex},
    {CKM_SHA384, "06 09 60 86 48 01 65 03 04 02 02"_hex},
    {CKM_SHA512, "06 09 60 86 48 01 65 03 04 02 03"_hex},
    {CKM_GOSTR3411, "06 06 2A 85 03 02 02 09"_hex},
};

struct HashingSignature
{
    CK_MECHANISM_TYPE mechanism;
    CK_MECHANISM_TYPE digest;
};

constexpr HashingSignature kHashingSignatures[] = {
    {CKM_SHA1_RSA_PKCS, CKM_SHA_1},    {CKM_ECDSA_SHA1, CKM_SHA_1},       {CKM_SHA256_RSA_PKCS, CKM_SHA256},
    {CKM_SHA384_RSA_PKCS, CKM_SHA384}, {CKM_SHA512_RSA_PKCS, CKM_SHA512}, {CKM_GOSTR3410_WITH_GOSTR3411, CKM_GOSTR3411},
};

struct ContentType
{
    std::string_view smimeType;
    ByteView oid; // without tag and length
};

constexpr ByteView kIdData = "2A 86 48 86 F7 0D 01 07 01"_hex;

constexpr ContentType kContentTypes[] = {
    {"signed-data", "2A 86 48 86 F7 0D 01 07 02"_hex},
    {"enveloped-data", "2A 86 48 86 F7 0D 01 07 03"_hex},
    {"digested-data", "2A 86 48 86 F7 0D 01 07 05"_hex},
    {"encrypted-data", "2A 86 48 86 F7 0D 01 07 06"_hex},
};

template <class Row, size_t N>
const Row* FindRow(const Row (&table)[N], CK_MECHANISM_TYPE mechanism)
{
    const Row* row = std::ranges::find(table, mechanism, &Row::mechanism);
    return row == std::end(table) ? nullptr : row;
}

[[noreturn]] void Refuse(LogFormat complaint, CK_MECHANISM_TYPE mechanism)
{
    Log(complaint, mechanism);
    Raise(CKR_MECHANISM_PARAM_INVALID, complaint.position);
}

// The value of the smime-type parameter, in lower case; empty when there is none.
std::string SmimeType(std::string_view contentType)
{
    std::string text(contentType);
    for (char& character : text) {
        if (character >= 'A' && character <= 'Z')
            character = static_cast<char>(character - 'A' + 'a');
    }

    const size_t equals = text.find('=', text.find("smime-type"));
    if (equals == std::string::npos)
        return {};
    std::string value = text.substr(equals + 1, text.find(';', equals) - equals - 1);

    constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
    value.erase(0, value.find_first_not_of(kWhiteSpace));
    value.erase(value.find_last_not_of(kWhiteSpace) + 1);
    return value;
}

} // namespace

CmsSignatureAlgorithm CMSSignature::GetSignatureAlgorithmOid(CK_MECHANISM_TYPE signingMechanism)
{
    if (const CmsSignatureAlgorithm* row = FindRow(kSignatureAlgorithms, signingMechanism))
        return *row;
    Refuse("%s: Unsupproted CMS signature mechanism: 0x%08.8X\n", signingMechanism);
}

ByteView CMSSignature::GetDigestAlgorithmOid(CK_MECHANISM_TYPE digestOrSigningMechanism)
{
    const HashingSignature* signature = FindRow(kHashingSignatures, digestOrSigningMechanism);
    if (const DigestAlgorithm* row =
            FindRow(kDigestAlgorithms, signature ? signature->digest : digestOrSigningMechanism))
        return row->oid;
    Refuse("%s: Unsupported CMS digest algorithm: 0x%X\n", digestOrSigningMechanism);
}

CK_MECHANISM_TYPE CMSSignature::GetDigestMechanism(CK_MECHANISM_TYPE signingMechanism)
{
    if (const HashingSignature* row = FindRow(kHashingSignatures, signingMechanism))
        return row->digest;
    Refuse("%s: Unsupported CMS sign & digest algorithm: 0x%X\n", signingMechanism);
}

ByteView CMSSignature::GetContentTypeOid(std::string_view contentType)
{
    const ContentType* row = std::ranges::find(kContentTypes, SmimeType(contentType), &ContentType::smimeType);
    return row == std::end(kContentTypes) ? kIdData : row->oid;
}

} // namespace vk
