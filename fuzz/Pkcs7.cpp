// PKCS#7 messages that the input writes, given to the exports that verify and parse them, in software and on a
// token. The input's first byte chooses the export and its flags, the second the length of the detached content,
// which for vkPKCS11xPKCS7ParseEx is the room for the signature.
#include "fuzz/Fuzz.h"

namespace vk::fuzz {
namespace {

void Exercise(Input& input)
{
    const Identity& identity = TokenIdentity();
    const Scratch session(identity);
    const uint8_t choice = input.Byte();
    const CK_ULONG flags = choice >> 4 & (VK_PKCS7_DETACHED | VK_PKCS7_HARDWARE_HASH | VK_PKCS7_DATA_IS_HASH);
    sim::Bytes content = input.Counted();
    sim::Bytes message = input.Rest();
    CK_BYTE* data = content.empty() ? nullptr : content.data();
    const auto dataLength = static_cast<CK_ULONG>(content.size());
    const auto length = static_cast<CK_ULONG>(message.size());
    CK_BYTE* certificate = nullptr;
    CK_ULONG certificateLength = 0;
    CK_BYTE* attached = nullptr;
    CK_ULONG attachedLength = 0;
    switch (choice % 5) {
    case 0:
        vkPKCS11xPKCS7Verify(message.data(), length, data, dataLength);
        break;
    case 1:
        vkPKCS11xPKCS7VerifyHW(session.Handle(), message.data(), length, data, dataLength, flags);
        break;
    case 2: {
        sim::Bytes trusted = identity.certificateDer;
        vkPKCS11xPKCS7TrustedVerifyHW(session.Handle(), message.data(), length, data, dataLength, trusted.data(),
                                      static_cast<CK_ULONG>(trusted.size()), flags);
        break;
    }
    case 3:
        vkPKCS11xPKCS7Parse(message.data(), length, &certificate, &certificateLength, &attached, &attachedLength);
        break;
    default: {
        sim::Bytes signature(dataLength);
        CK_ULONG room = dataLength;
        vkPKCS11xPKCS7ParseEx(message.data(), length, &certificate, &certificateLength, &attached, &attachedLength,
                              signature.data(), &room);
        break;
    }
    }
    Collect(certificate, certificateLength);
    Collect(attached, attachedLength);
}

} // namespace
} // namespace vk::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The message in each of the five exports, with no detached content.
    std::vector<sim::Bytes> seeds;
    for (uint8_t choice = 0; choice < 5; ++choice)
        seeds.push_back(sim::Join(sim::Bytes{choice, 0}, vk::fuzz::TokenIdentity().message));
    vk::fuzz::OfferSeeds(seeds);
    return 0;
}

VK_FUZZ_TARGET(vk::fuzz::Exercise)
