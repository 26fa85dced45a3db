// Certificates, revocation lists and requests that the input writes, given to the exports that describe and verify
// them, in software and on a token. The input's first byte chooses the export, the second the length of a first
// piece of DER; the rest is the second piece.
#include "fuzz/Fuzz.h"

namespace vk::fuzz {
namespace {

CK_ULONG Length(const sim::Bytes& bytes)
{
    return static_cast<CK_ULONG>(bytes.size());
}

// The certificate as an object of the session.
CK_OBJECT_HANDLE AsObject(CK_SESSION_HANDLE session, const sim::Bytes& der)
{
    Template certificate;
    certificate.Add(CKA_CLASS, CKO_CERTIFICATE).Add(CKA_CERTIFICATE_TYPE, CKC_X_509).Add(CKA_TOKEN, false);
    certificate.Add(CKA_SUBJECT, sim::FromHex("30 00")).Add(CKA_VALUE, der);
    return Create(session, certificate.Get()).value_or(CK_INVALID_HANDLE);
}

void Exercise(Input& input)
{
    const Identity& identity = TokenIdentity();
    const Scratch session(identity);
    const uint8_t choice = input.Byte();
    sim::Bytes first = input.Counted();
    sim::Bytes second = input.Rest();
    CK_BYTE* output = nullptr;
    CK_ULONG outputLength = 0;
    switch (choice % 7) {
    case 0:
        vkPKCS11xGetCertificateInfoEx(second.data(), Length(second), &output, &outputLength);
        break;
    case 1:
        vkPKCS11xGetCertificateAttribute(second.data(), Length(second), static_cast<CK_BYTE>(1 + choice / 7 % 3),
                                         &output, &outputLength);
        break;
    case 2:
        vkPKCS11xCheckCertSignature(session.Handle(), second.data(), Length(second), first.data(), Length(first));
        break;
    case 3:
        vkPKCS11xVerifyReq(second.data(), Length(second));
        break;
    case 4: {
        vkPKCS11xGetCertificateInfo(session.Handle(), AsObject(session.Handle(), second), &output, &outputLength);
        break;
    }
    case 5: {
        // The second piece is checked against the token's own certificate, with the first as a revocation list.
        const CK_OBJECT_HANDLE object = AsObject(session.Handle(), second);
        CK_OBJECT_HANDLE trusted = identity.certificate;
        CK_BYTE* crls[] = {first.data()};
        CK_ULONG crlLengths[] = {Length(first)};
        vkPKCS11xCertVerify(session.Handle(), object, &trusted, 1, nullptr, 0, first.empty() ? nullptr : crls,
                            crlLengths, first.empty() ? 0 : 1);
        break;
    }
    default: {
        auto* serial = reinterpret_cast<CK_CHAR*>(const_cast<char*>("0x1F"));
        vkPKCS11xGenCert(session.Handle(), second.data(), Length(second), identity.privateKey, serial, nullptr, 0, 1,
                         &output, &outputLength);
        break;
    }
    }
    Collect(output, outputLength);
}

} // namespace
} // namespace vk::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The token's certificate in each export but the two that take a request, which take the token's request.
    const vk::fuzz::Identity& identity = vk::fuzz::TokenIdentity();
    std::vector<sim::Bytes> seeds;
    for (uint8_t choice = 0; choice < 7; ++choice) {
        const bool request = choice == 3 || choice == 6;
        seeds.push_back(sim::Join(sim::Bytes{choice, 0}, request ? identity.request : identity.certificateDer));
    }
    vk::fuzz::OfferSeeds(seeds);
    return 0;
}

VK_FUZZ_TARGET(vk::fuzz::Exercise)
